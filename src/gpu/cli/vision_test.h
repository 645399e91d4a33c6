// The vision test mode (--vision-test PREFIX): loads only the vision tower,
// runs it once over an npy file of patch rows and lets it write its stage
// dumps under PREFIX.layers/, for comparison with a reference implementation.
// No language-model weight is opened.
#pragma once

#include "cli/options.h"
#include "cli/text.h"
#include "core/hparams.h"

namespace tolvex {

// The exit status; a patches file that is not (P, 1536) f32 raises
// std::runtime_error("patches npy must be <f4 (P,1536)"), as does any loader
// error of the tower.
int run_vision_test(const CliOptions& o, const ModelHparams& hp, const CliIo& io);

}  // namespace tolvex
