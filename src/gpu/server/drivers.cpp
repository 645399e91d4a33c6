/*
 * Binds each drafting route to its generator function and replaces a route whose table entry is
 * null by one that can run.
 */
#include "server/drivers.h"

#include "speculative/gen_chain.h"
#include "speculative/gen_chain_sample.h"
#include "speculative/gen_ngram.h"
#include "speculative/gen_spec.h"
#include "speculative/gen_spec_sample.h"

namespace tolvex::serve {

const DriverTable& driver_table() {
  // Initialised once, even when threads race to the first call, and only read afterwards.
  static const DriverTable t = [] {
    DriverTable d;
    d.ngram = &gen_ngram;
    d.spec = &gen_spec;
    d.chain = &gen_chain;
    d.spec_sample = &gen_spec_sample;
    d.chain_sample = &gen_chain_sample;
    return d;
  }();
  return t;
}

GenRoute effective_route(GenRoute r, const DriverTable& t) {
  switch (r) {
    case GenRoute::ngram:
      return t.ngram ? r : GenRoute::plain;
    case GenRoute::spec:
      return t.spec ? r : GenRoute::plain;
    case GenRoute::chain:
      // Without the chain driver the n-gram drafts alone give the same ids.
      return t.chain ? r : t.ngram ? GenRoute::ngram : GenRoute::plain;
    case GenRoute::spec_sample:
      return t.spec_sample ? r : GenRoute::plain;
    // The n-gram driver takes no sampler, so a sampled chain falls straight back to plain.
    case GenRoute::chain_sample:
      return t.chain_sample ? r : GenRoute::plain;
    default:
      return r;
  }
}

// plain and error pass through effective_route unchanged, so both count as available.
bool route_available(GenRoute r) { return effective_route(r, driver_table()) == r; }

}  // namespace tolvex::serve
