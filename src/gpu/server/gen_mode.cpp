#include "server/gen_mode.h"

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


}  // namespace tolvex::serve
