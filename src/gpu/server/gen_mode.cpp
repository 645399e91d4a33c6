/*
 * Picks a request's decode route from its mode, sampling flag and head state, and its draft length
 * from setting texts; both results depend on the arguments alone.
 */
#include "server/gen_mode.h"

#include <algorithm>
#include <cstdlib>

namespace tolvex::serve {

RouteChoice choose_route(const RouteInput& in) {
  RouteChoice c;
  switch (in.mode) {
    case 0:
      c.route = GenRoute::plain;
      break;
    case 1:
    case 2:
    case -1:
      // Only mode 1 insists on a loaded head; with one loaded but not usable it decodes plainly,
      // as modes 2 and -1 do.
      if (in.mode == 1 && !in.mtp_loaded)
        c.route = GenRoute::error;
      else if (!in.sample && in.mtp_usable && !in.nospec)
        c.route = GenRoute::spec;
      else if (in.sample && in.mtp_usable && !in.nospec && !in.nospec_sample)
        c.route = GenRoute::spec_sample;
      else
        c.route = GenRoute::plain;
      break;
    case 3:
      c.route = in.sample ? GenRoute::plain : GenRoute::ngram;
      break;
    case 4:
      if (!in.sample) {
        // nospec rules out the head but not n-gram drafts, so greedy mode 4 still drafts.
        c.route = in.mtp_usable && !in.nospec ? GenRoute::chain : GenRoute::ngram;
        c.chain_mtp = c.route == GenRoute::chain;
      } else if (!in.nospec_sample) {
        c.route = GenRoute::chain_sample;
        c.chain_mtp = in.mtp_usable && !in.nospec;
      } else {
        c.route = GenRoute::plain;
      }
      break;
    default:
      c.route = GenRoute::plain;
  }
  return c;
}


int draft_gamma(bool sample, const char* gamma_text, const char* adapt, const char* adapt_greedy) {
  // atoi gives 0 for text without a number, so "abc" and "0" both become 1, and "12" becomes 8.
  if (gamma_text) return std::clamp(std::atoi(gamma_text), 1, 8);
  if (sample) return !adapt || adapt[0] != '0' ? 0 : 3;
  return adapt_greedy && adapt_greedy[0] == '1' ? 0 : 4;
}

}  // namespace tolvex::serve
