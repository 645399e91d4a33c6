// The speculative drivers' view of the n-gram drafter and the verify graphs.
// Both are records of the model (the drafter is part of each sequence's state);
// the drivers that use them live beside this header.
#pragma once

#include "model/graph_sets.h"
#include "model/seq_state.h"
