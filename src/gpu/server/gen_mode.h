// Which generation route a request takes, from its decode mode, whether it
// samples, whether the draft head can be used and the two switches that turn
// speculation off. A pure function, so the route table is tested as a table.
#pragma once

namespace tolvex::serve {

enum class GenRoute { plain, error, spec, spec_sample, chain, chain_sample, ngram };

struct RouteInput {
  int mode = -1;            // 0..4, or -1 (draft head when usable, else plain)
  bool sample = false;
  bool mtp_usable = false;  // the head is loaded (and a continued prefix keeps it level)
  bool mtp_loaded = false;  // the head is loaded at all
  bool nospec = false;         // TOLVEX_NOSPEC set
  bool nospec_sample = false;  // TOLVEX_NOSPEC_SAMPLE set
};

struct RouteChoice {
  GenRoute route = GenRoute::plain;
  bool chain_mtp = false;  // the chain route also drafts with the head
};

RouteChoice choose_route(const RouteInput& in);

// The draft length of a request: 0 (adaptive) or 1..8. `gamma_text` is
// TOLVEX_SPEC_GAMMA (null: unset), clamped to [1, 8] when set. Unset: for a
// sampling request adaptive unless TOLVEX_SPEC_ADAPT starts with '0', else 3;
// for a greedy one adaptive only when TOLVEX_SPEC_ADAPT_GREEDY starts with
// '1', else 4.
int draft_gamma(bool sample, const char* gamma_text, const char* adapt, const char* adapt_greedy);

// Whether this build has the driver a route needs; without it the request
// decodes plainly (the greedy tokens are the same, the drafting statistics 0).
bool route_available(GenRoute r);

}  // namespace tolvex::serve
