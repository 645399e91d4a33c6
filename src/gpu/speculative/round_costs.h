// What drafting costs on the machine the engine runs on, and whether it pays.
//
// The drivers time their own rounds: a plain step (one token without a
// draft) and the rounds that drafted k tokens (drafting, the verify pass of
// k + 1 rows, acceptance, rollback and the head's catch-up, all in one). Only
// rounds in their steady state are timed: a verify width's first pass runs
// eagerly and its second captures the width's graphs, both far dearer than
// the replays that follow. The running means of those times (RoundCosts) and
// the expected tokens of a round under the acceptance seen so far give each
// draft length its expected tokens per step-cost (tokens per round divided
// by the round's cost in plain steps). A plain step scores exactly 1, so a
// draft length pays when it scores above 1; when none does, the driver takes
// plain steps (DraftSwitch) and tries one drafting round again now and then,
// every N plain steps with N doubling while drafting keeps not paying. The
// scores are compared with 1 within a margin that follows the spread of the
// timings behind them, and a switch that changes makes the times it no
// longer takes stale: drafting turned off, the rounds' times (a probe's own
// time replaces those of its length, and while drafting stays off a length
// keeps its last two probes' times), drafting turned on, the plain steps'
// (two plain steps are timed afresh). So a burst of load on a shared machine
// neither keeps a paying head off once the burst is over (it drafts again
// within two probes of its end) nor keeps a useless one on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/cpu_routes.h"
#include "speculative/draft_length.h"

namespace tolvex {

struct GpuModel;
struct FixedRoundCosts;

// Running mean of one kind of round's time: a plain mean over the first 8
// samples, then an average moving an eighth of the way (the machine's load
// changes over a run); and the last 8 samples, whose median is the typical
// time the choices use (a sample taken during a burst of load on a shared
// machine, several times the others, moves the mean of a few samples far,
// their median not).
struct CostMean {
  double ms = 0;
  double sq = 0;  // the same running mean of the squared times
  int32_t n = 0;
  bool exact = false;  // a fixed table's figure: no error
  // The samples were taken before the switch that used them last changed
  // (a burst of load may be all they saw): the next sample replaces them.
  bool stale = false;
  float recent[8] = {};  // the last min(n, 8) samples, the newest at (n - 1) % 8
  void add(double sample_ms);
  // Only the newest sample kept, as if it were the first.
  void keep_newest();
  bool known() const { return n > 0; }
  // The median of the recent samples (ms for a fixed figure).
  double typical() const;
  // The standard error of the mean relative to it (the spread of the times
  // over the root of the samples it averages, at most 8), at least
  // kUnknownNoise / root of those samples (a spread seen in a few samples
  // says little); kUnknownNoise with fewer than two samples.
  double rel_error() const;
};

// The relative error of a mean whose spread is not known yet.
constexpr double kUnknownNoise = 0.1;

// The largest draft a cost table keeps (an n-gram draft).
constexpr int kCostMaxDrafts = 64;

// Mean times of the rounds of one kind by the number of tokens they drafted.
struct RoundCosts {
  CostMean by_drafts[kCostMaxDrafts + 1];
  void add(int k, double ms);
  // Every timed length's samples stale (CostMean::stale).
  void mark_stale();
  // The cost of a round drafting k tokens in ms: its measured mean, else a
  // straight line between the nearest measured lengths (a plain step of
  // plain_ms standing at 0 drafts when no round of 0 drafts was timed),
  // beyond the longest measured one along the line from 0 drafts to it.
  // 0 when nothing measured allows an estimate.
  double estimate(int k, double plain_ms) const;
  // The relative error of estimate(k): that of its own mean when k was
  // timed, else the largest of the timed lengths' (kUnknownNoise with none).
  double rel_error(int k) const;
  // The rounds timed behind estimate(k): its own when k was timed, else the
  // fewest of the timed lengths' (0 with none).
  int32_t samples(int k) const;
};

// The choice for the next drafting round.
struct DraftChoice {
  int gamma = 0;          // draft length; 0: plain steps pay best
  double score = 0;       // expected tokens per step-cost of the best draft length
  bool measured = false;  // false: the costs are not known yet, gamma is the caller's
  double noise = kUnknownNoise;  // relative error of the score, from the timings' spread
  int32_t samples = 0;           // rounds timed behind the score
  // The score's margin around 1: twice its relative error, within
  // [kMinMargin, kMaxMargin].
  double margin() const;
};
constexpr double kMinMargin = 0.02, kMaxMargin = 0.2;

// The draft length in [kmin, kmax] with the most expected tokens per
// step-cost, or 0 when none scores above a plain step's 1. plain_ms: the mean
// plain step; expected[k]: expected tokens of a round drafting k (the
// committed drafts and the verifier's token), given for k in [kmin, kmax].
// Lengths whose cost cannot be estimated are not candidates; with none (or
// no plain step timed) the answer is `fallback`, unmeasured. Ties keep the
// shorter draft. plain_error: the relative error of plain_ms (0: exact, as
// with fixed costs); the choice's noise adds that of the round's cost.
DraftChoice choose_draft(double plain_ms, const RoundCosts& costs, const double* expected, int kmin, int kmax,
                         int fallback, double plain_error = 0.0);

// The expected tokens of an n-gram round drafting k tokens when a fraction
// f of the drafted tokens is accepted on average: 1 + f k.
double ngram_expected_tokens(double accepted_fraction, int k);

// The acceptance of the head's drafts that the switch decides with: per
// depth, the drafts accepted over those verified in the run's rounds, each
// depth drawn towards the run's acceptance over all depths with the weight of
// one draft, and that towards kAcceptancePrior with the weight of one draft.
// A round of 8 drafts all accepted is thus 8 drafts of evidence for every
// depth's estimate, not one: a head that accepts everything is seen as such
// after its first round (a depth on its own would need several rounds to
// leave the prior, and rounds of 8 drafts on a CPU where they cost 6 plain
// steps would not pay at the acceptance of the first ones). (The draft-length
// adaptation keeps slower averages, split by the previous round, to choose
// among lengths; whether to draft at all must follow a head that accepts
// everything within a round.) Depths beyond the deepest one verified borrow
// its estimate.
constexpr double kAcceptancePrior = 0.8;
struct HeadAcceptance {
  int32_t tot[8] = {}, acc[8] = {};
  // A round that verified g drafts and accepted acc of them.
  void add(int g, int accepted);
  // The acceptance over every depth verified (kAcceptancePrior before any).
  double pooled() const;
  double p(int depth) const;
  // Expected tokens of a round drafting k: the accepted drafts and the
  // verifier's own token.
  double expected(int k) const;
};

// Drafting on or off for one kind of round, with its probing schedule. While
// drafting, a round keeps it on unless it scores below 1 by more than the
// choice's margin (its timings' noise), judged only once kJudgedRounds rounds
// of its kind are timed (one round timed during a burst of load says
// nothing); a probe turns drafting on only when it scores above 1 by more
// than the margin. The probing interval starts again from 8 only once
// drafting has paid for kSettledRounds rounds, so a probe that paid followed
// by a round that did not does not undo the interval reached.
constexpr int kSettledRounds = 4;
constexpr int kJudgedRounds = 3;

constexpr int32_t kMaxProbeEvery = 256;  // the probing interval's cap, in plain steps

struct DraftSwitch {
  bool enabled = true;     // false: always drafting (measured costs switched off)
  bool drafting = true;
  int32_t plain_left = 0;  // plain steps before the next probing round
  // The part of the probing interval a run's own wait (kFirstProbeWithin)
  // left out: a run that ends before its probe hands the rest on, so runs
  // shorter than the cap share one probe per interval.
  int32_t plain_beyond = 0;
  int32_t probe_every = 8; // plain steps between probes; doubles up to 256
  int32_t plain_steps = 0, probes = 0, offs = 0;
  int32_t paid = kSettledRounds;  // rounds that paid since drafting was last turned on (a fresh switch counts as settled)
  DraftChoice last;        // the latest choice
  int32_t last_k = 0;      // the draft length it was made for
  // A probe's glance agreed (head_glance): the next round is the probe's
  // drafting round, already counted as a probe.
  bool glanced = false;

  // Whether the next round of this kind drafts; counts the plain steps and
  // the probes.
  bool draft_now();
  // After a drafting round of k tokens: the choice its measurement gave.
  void decided(const DraftChoice& c, int k);
};

constexpr int kPlainRefreshRounds = 8;

// The measured costs of a driver run: the plain step, the rounds drafted by
// the head and the n-gram rounds.
struct DriverCosts {
  // Fixed costs (fixed_round_costs): the tables are not timed, so every
  // choice is a function of the run's own tokens.
  bool fixed = false;
  CostMean plain;
  RoundCosts head, ngram;
  DraftSwitch head_switch, ngram_switch;
  // The acceptance of the run's rounds drafted by the head.
  HeadAcceptance head_acc;
  // Drafting rounds since the last timed plain step.
  int32_t since_plain = 0;
  // The record's count of tokens served without the head
  // (MachineCosts::aside_tokens) that the run's switch has counted up to: those
  // counted after it are taken off the plain steps the run keeps.
  int64_t aside_mark = 0;
  // A timed plain step (nothing with fixed costs: no time enters them).
  void add_plain(double ms) {
    if (fixed) return;
    plain.add(ms);
    since_plain = 0;
  }
  // A run starts with plain steps until two are timed (the yardstick of
  // every choice), and while drafting it times one plain step every
  // kPlainRefreshRounds rounds: the yardstick is learnt from plain steps
  // alone, and one timed at a moment of heavy load would otherwise make every
  // round look cheap for as long as drafting lasts. When a probe turns
  // drafting on, the plain steps timed while it was off are stale and two
  // are timed afresh: a burst that slowed them would otherwise keep a useless
  // head's rounds looking cheap. Not with fixed costs, nor with the measured
  // costs switched off.
  bool needs_plain() const { return needs_plain_for(head_switch); }
  bool needs_plain_for(const DraftSwitch& s) const {
    return s.enabled && !fixed && (plain.n < 2 || plain.stale || since_plain >= kPlainRefreshRounds);
  }
};

// A catch-up's cost as a piece's own part and a row's (ms): a least-squares
// line through the pieces timed, the older ones weighing less. Known once
// pieces of two sizes far enough apart were timed.
struct CatchUpFit {
  double w = 0, x = 0, y = 0, xx = 0, xy = 0;
  void add(double rows, double ms);
  bool fit(double& piece_ms, double& row_ms) const;
};

// The costs of the rounds, and whether the head's drafts paid: properties of
// the machine and the model, kept by the model between driver runs (and
// requests), so a run does not pay again to learn what a round costs and
// whether drafting with the head pays. What a request's text does for the
// acceptance is still learnt by each run (its probes and rounds), and the
// n-gram drafter's rounds, which pay only on text that repeats, are judged
// afresh for every run.
struct MachineCosts {
  CostMean plain;
  RoundCosts head, ngram;
  // Drafting rounds since the plain step was last timed (requests are often
  // shorter than the refresh interval).
  int32_t since_plain = 0;
  // The head's switch where the last run left it (drafting, the plain steps
  // to the next probe, the probing interval, the choice behind it).
  bool head_kept = false;
  DraftSwitch head_switch;
  // A run was handed the head's probe (head_probe_taken) and its request has
  // not ended: runs begun meanwhile stand aside (head_would_draft).
  bool probe_pending = false;
  // Tokens of the runs served without the head while its drafting was off
  // (head_stood_aside), all told since the record began.
  int64_t aside_tokens = 0;
  // The tokens the runs standing aside now may still serve (head_aside_begins):
  // counted towards the probe while they run, so that the runs begun meanwhile
  // see the probe as near as it will be once they end.
  int64_t aside_reserved = 0;
  // Probes taken since the record began (head_probe_taken).
  int64_t probes_taken = 0;
  // aside_tokens when the last probe was taken.
  int64_t aside_at_probe = 0;
  // The head's catch-ups, piece by piece: what a piece costs of its own and
  // what a row adds (head_catch_up_cost).
  CatchUpFit head_fit;
  // While the head's drafts do not pay: the plain steps the serving has set
  // aside for bringing the head level (head_level_budget_add), which the
  // catch-ups of probes and of turns standing aside spend.
  double level_budget = 0;
};

// A run that starts with the head's drafting off, as an earlier run left it,
// probes within this many plain steps, so a request the head drafts well for
// turns drafting on within its first 64 tokens (short requests meanwhile share
// one probe among several of them).
constexpr int kFirstProbeWithin = 64;

// A run's costs and the head's switch from the model's record (nothing when
// it has none yet), and back into it when the run ends. A switch kept with
// drafting off keeps the plain steps to its next probe less the tokens of
// the runs that stood aside while it ran (DriverCosts::aside_mark): a run
// that outlives many short ones that stood aside keeps its own verdict and
// probing interval, and their tokens still count towards its next probe.
void load_machine_costs(const GpuModel& m, DriverCosts& c);
void load_machine_costs(const MachineCosts& k, DriverCosts& c);
// What a greedy driver run starts from: the record (load_machine_costs) and,
// with the switch RunSwitches::spec_costs_fixed, the model's fixed table
// (fixed_round_costs) in place of its measured costs, so that no time the run
// measures enters a choice. Nothing while the measured costs are switched
// off (RunSwitches::spec_costs).
void load_run_costs(const GpuModel& m, DriverCosts& c);
// plain: whether the run's plain steps are the yardstick to keep (not the
// n-gram driver's: they do not follow the head and come in runs while the
// history is too short to draft from, cheaper than the head's drivers' plain
// steps between rounds, against which the head's rounds must be judged).
void keep_machine_costs(GpuModel& m, const DriverCosts& c, bool plain = true);
void keep_machine_costs(MachineCosts& k, const DriverCosts& c, bool plain = true);

// What the server hands a greedy run of the head's drivers about the head's
// switch (SeqState::head_handoff), and what the run leaves there for the
// request's next run: a request stopped by a checkpoint id runs its driver
// again after the id, and that run goes on where the one before it left the
// switch (drafting or not, the plain steps to the next probe, the interval,
// a glance that agreed) instead of starting afresh from the record, which
// would probe again at once (a handed probe) or within kFirstProbeWithin
// plain steps.
struct HeadHandoff {
  bool probe = false;   // the run takes the head's next probe at its first step
  bool resume = false;  // the run goes on from `sw`, the request's previous run's switch
  DraftSwitch sw;
  int64_t aside_mark = 0;  // DriverCosts::aside_mark of the request's switch
};

// After load_machine_costs: the hand-off into the run's costs.
void take_head_handoff(DriverCosts& c, const HeadHandoff& h);
// The same for the hand-off the server gave the model for this run
// (SeqState::head_handoff, cleared now); the hand-off to leave the run's
// switch in at its end, null when there is none.
HeadHandoff* take_head_handoff(GpuModel& m, DriverCosts& c);
// At the run's end: the run's switch for the request's next run.
void leave_head_handoff(HeadHandoff& h, const DriverCosts& c);

// Whether a greedy run of n_gen tokens, started from the record `k` (null:
// none yet), would give the head a round: false when the kept switch has the
// head's drafting off and either a probe's verdict is pending (another run
// holds the probe) or the run would end before its next probe (the plain
// steps left less those the runs standing aside may still serve, at most
// kFirstProbeWithin). Such a run gains nothing from the head following its
// prompt.
bool head_would_draft(const MachineCosts* k, int n_gen);

// The plain steps to the kept switch's next probe less the tokens the runs
// standing aside may still serve (never below 0).
int32_t head_probe_in(const MachineCosts& k);

// A run of at most n tokens begins without the head: its tokens are
// reserved towards the probe, so that the runs begun meanwhile see the probe
// as near as it will be once it has served them. Each token it serves
// (head_aside_step) counts towards the next probe at once and takes one off
// its reservation; head_aside_ends gives back what it did not serve (a stop
// id, a cancel or a client gone end it early). A probe taken meanwhile was
// brought due by the reservations then held: they end with it (the tokens
// they stood for are the probe's), and the tokens served after it count
// towards the next probe, so probes come one per probing interval of plain
// serving whatever the mix of long and short runs.
struct HeadAside {
  bool on = false;
  int32_t reserved = 0;  // tokens still reserved (0 once a probe took them)
  int64_t probes = 0;    // MachineCosts::probes_taken when it began
};
HeadAside head_aside_begins(MachineCosts& k, int n);
void head_aside_step(MachineCosts& k, HeadAside& a);
void head_aside_ends(MachineCosts& k, HeadAside& a);

// A run of n tokens served without the head because it would not have given
// the head a round: its plain steps count on the kept switch's way to the
// next probe (the whole probing interval: short runs share one probe, while
// a run of more than kFirstProbeWithin tokens still probes within them), and
// a run that holds the probe meanwhile takes them off the plain steps it
// keeps (keep_machine_costs).
void head_stood_aside(MachineCosts& k, int n);

// True when the kept switch has the head's drafting off (a run given the head
// then probes it); head_switch_on: a kept switch with drafting on.
bool head_switch_off(const MachineCosts* k);
bool head_switch_on(const MachineCosts* k);

// A run given the head while its drafting is off takes the next probe at its
// start and holds it until its request ends (head_probe_released): runs begun
// meanwhile stand aside instead of each probing again. Returns the record's
// count of tokens served aside (HeadHandoff::aside_mark): those served aside
// after it count towards the next probe the probing run keeps.
int64_t head_probe_taken(MachineCosts& k);
void head_probe_released(MachineCosts& k);

// A probe that cannot afford to bring the head level takes the head's
// guesses on the first rows it lacks instead of a drafting round
// (GpuModel::mtp_score_kept): of `scored` guesses of the token after next,
// `agreed` were the model's own. Each counts as a round of one draft that
// accepted it or not, and the record's switch is judged on them as after a
// probe's round: at the best draft length for that acceptance and the
// record's round costs (`fixed`: the model's fixed table, with
// RunSwitches::spec_costs_fixed), drafting comes on when it pays by more
// than the choice's margin, else the probing interval doubles. The probe is
// taken and over at once (no verdict stays pending). Returns whether the
// head's drafting is now on.
bool head_scored_probe(MachineCosts& k, const FixedRoundCosts* fixed, int scored, int agreed);

// The rows a scoring probe asks for: enough guesses for an acceptance near
// the one a round of eight drafts measures, few enough that the head's
// whole layer and output head over them cost about a drafting round.
constexpr int kScoredRows = 16;

// The head's cost of a catch-up in plain steps: each piece it runs in (at
// most `piece_rows` rows, the bound workspace's) a part of its own (the
// head's weights read once a piece) and each row its share. With fixed
// costs (RunSwitches::spec_costs_fixed) the model's table's figures; else
// the server's own catch-ups over the plain step (once pieces of two sizes
// were timed, the line through them; before that the table's part of a
// piece and the rest of their time the rows'), the CPU's table's figures
// until a catch-up was timed. Without `timed` (a sampled turn's choice,
// which nothing timed may enter) the fixed table's figures always.
struct CatchUpCost {
  double piece = 0, row = 0;
  int piece_rows = 1;
  double of(int64_t rows) const;
};
CatchUpCost head_catch_up_cost(const GpuModel& m, bool timed = true);
// One piece of a catch-up, `rows` rows, took `ms`.
void head_piece_timed(MachineCosts& k, int64_t rows, double ms);

// The tokens drafting may serve for a conversation from this turn on, the
// win a catch-up is weighed against: the turn's own (its limit, at most the
// conversation's mean reply once it has one) and as many more replies of
// its mean as it has had turns, at most kTurnsAhead: a conversation that has
// gone on for t turns is taken to go on for about as many again. The bound
// is far: every turn that stands aside adds its rows to the catch-up, so a
// near bound on the win would refuse a long conversation's catch-up for
// good whenever one was refused, even where a turn's drafting wins more
// than a turn's rows cost.
constexpr int kTurnsAhead = 64;
double head_win_tokens(int n_gen, int32_t turns, int64_t turn_tokens);

// While the head's drafts pay (or no verdict is known yet): whether drafting
// over `win_tokens` tokens saves at least `cost` plain steps, each token a
// share 1 - 1 / score of a plain step at the switch's expected tokens per
// step-cost. Before the switch's verdict (no record, nothing measured, or a
// score at or below 1 that has not yet turned drafting off) the table's
// expectation holds: drafting pays, and so does the catch-up.
bool head_catch_up_pays(const MachineCosts* k, double win_tokens, double cost);

// While the head's drafts do not pay, catch-ups are paid from a budget the
// serving sets aside: this share of the plain steps served without the head,
// at most kLevelBudgetCap steps, so that standing aside costs at most this
// share more than serving without the head at all. A probe that finds the
// head behind catches it up when the budget covers it; a turn standing aside
// spends what is left on bringing the head nearer, so that the probe finds
// it level. Where a conversation's rows cost the head more than the share
// of the plain tokens it serves meanwhile (many ids a turn against a short
// reply, a head dear next to a plain step), its probe waits for a budget
// that may never cover it, and the switch learns from the other requests:
// standing aside never costs more than the share. The share is small: the
// probe scores a head it finds behind without a catch-up, so what the budget
// buys is only that probe's drafting round, and in chat traffic at 5% the
// catch-ups it paid cost a random head 3% more than at 2% (twelve phases on
// the miniature, 1 to 4 slots, at about twice the catch-ups).
constexpr double kLevelShare = 0.02;
constexpr double kLevelBudgetCap = 64.0;
void head_level_budget_add(MachineCosts& k, double steps);
void head_level_spend(MachineCosts& k, double steps);
// The rows of a catch-up of at most `rows` rows the budget covers.
int64_t head_level_rows(const MachineCosts& k, const CatchUpCost& c, int64_t rows);

// Round costs in plain steps for one class of CPU, measured once with
// tvx-bench-spec: what the sampled drivers decide with, so that which rounds
// are plain steps, and so the draws, never depend on the run's timing.
struct FixedRoundCosts {
  bool known = false;      // false: not measured for this class; every round drafts
  float head[9] = {};      // a round the head drafts k tokens for, k = 1..8
  float ngram_base = 0;    // an n-gram round of k drafts: ngram_base + ngram_per_draft k
  float ngram_per_draft = 0;
  float head_row = 0;      // a catch-up's row: the head's ingest of one kept row
  float head_piece = 0;    // a catch-up's piece, of its own
};

// A measured table (not known for RoundCostTable::none), and the table of the
// CPU the engine runs on.
FixedRoundCosts round_costs_table(RoundCostTable t);
FixedRoundCosts cpu_round_costs();

// The fixed costs a sampled run of this model decides with: the model's own
// table when one was set (SpecEngineState::fixed_costs), else the CPU's.
FixedRoundCosts fixed_round_costs(const GpuModel& m);

// The run decides from `f` (a plain step is the unit): the tables are filled
// from it, and nothing timed enters them. An unknown table switches drafting
// on for good (every round drafts).
void use_fixed_costs(DriverCosts& c, const FixedRoundCosts& f);

// Where a sampled run left the head's switch: the acceptance its head
// rounds found, and the drafting on or off with the probing interval reached.
// Nothing timed is in it.
struct SampledSwitch {
  DraftSwitch sw;
  HeadAcceptance acc;
  // The draft length's adaptation as the run left it (its estimates and
  // length), so a conversation's turns go on drafting at the length its
  // rounds have learnt instead of starting again at 3 in every turn.
  SpecAdapt adapt;
};
// The model keeps the switches its sampled runs left, each by the history
// the run ended on (its length and a hash of its ids), the latest
// kSampledSwitchesKept of them (SpecEngineState::sampled_switches).
constexpr size_t kSampledSwitchesKept = 4096;
// Records kept by the history a run ended on, the latest `kSampledSwitchesKept`.
template <typename T>
struct ByHistory {
  std::unordered_map<uint64_t, T> by_history;
  std::deque<uint64_t> order;  // keys, the oldest first
};
struct SampledSwitches : ByHistory<SampledSwitch> {};

// A sampled run of the head's drivers whose history begins with one a
// sampled run ended on goes on from the switch that run left (the longest
// such history): a conversation whose head's drafts did not pay keeps its
// plain steps and its probing interval from turn to turn instead of learning
// it again in every turn, and one whose drafts paid drafts from its first
// round. Which rounds draft is then a function of the conversation's ids,
// seeds and settings as its turns were served by this process, never of
// timing, of the slot or of what other conversations were served (unless
// more than kSampledSwitchesKept sampled runs ended since its last one). A
// history that begins with none starts from the fixed table. After
// use_fixed_costs and before choose_at_start.
void resume_sampled_switch(const GpuModel& m, DriverCosts& c, SpecAdapt& a);
// At the sampled run's end (with the head): its switch for the runs that go
// on from its history.
void keep_sampled_switch(GpuModel& m, const DriverCosts& c, const SpecAdapt& a);

// What a greedy run of the drivers leaves for the next run that goes on from
// its history (a conversation's next turn): the draft length's adaptation,
// and the n-gram switch with the running acceptance it judges by. A
// conversation's turns are short next to what these take to learn: started
// afresh in every turn, the n-gram switch, whose acceptance starts at 1,
// lets the drafter draft again in every turn on text where its drafts fail,
// each turn paying the rounds that find it out (on a conversation whose head
// stands aside, 13 of 42 drafts accepted in every turn, 1.4 times a plain
// turn's decoding). The chain drivers' acceptance gate stays the request's
// own, and the head's switch is the machine's record's (load_machine_costs).
struct NgramCarry {
  bool kept = false;  // a run of the n-gram drafter's kind left it
  DraftSwitch sw;
  double ema = 1.0;   // the running accepted fraction of its drafts
  // A round that accepted `accepted` of its k drafts (k > 0).
  void add(int accepted, int k) { ema += (double(accepted) / k - ema) * 0.25; }
};
struct GreedyCarry {
  bool adapt_kept = false;
  SpecAdapt adapt;
  NgramCarry ngram;
};
// Kept by the model like the sampled switches, by the history each greedy
// run ended on (SpecEngineState::greedy_carries): a conversation evicted
// from its slot and resumed elsewhere goes on from it too. Speed only: a
// greedy run's tokens do not depend on it.
struct GreedyCarries : ByHistory<GreedyCarry> {};

// The carry kept for the longest history the sequence's history begins
// with (null: none).
const GreedyCarry* greedy_carry_for(const GpuModel& m);
// A greedy run starting (after load_run_costs and the hand-off): the carry
// it goes on from (empty when none is kept), with the adaptation's estimates
// and length (spec_adapt_carry) and the n-gram switch, where the carry has
// one and the run's switch is enabled, put into the run.
GreedyCarry resume_greedy_carry(const GpuModel& m, DriverCosts& c, SpecAdapt* a);
// At the greedy run's end: what it leaves for the runs that go on from its
// history, `from` (the carry it started from) with what the run learnt
// (`a` null: a run without the head; `ng`: the n-gram state, its switch
// taken from `c`; not kept: the run had none).
void keep_greedy_carry(GpuModel& m, GreedyCarry from, const DriverCosts& c, const SpecAdapt* a, NgramCarry ng);

// The turns a conversation had served and the tokens they generated, kept
// by the model by the history the sequence had at the end of each served
// turn (SpecEngineState::conversation_turns, the last 4,096): a resume from
// the snapshot store, whose files do not carry them, takes them back for a
// prompt that continues a history this process served, so the conversation's
// catch-up is weighed against its coming turns as before it was evicted.
struct ConversationTurns {
  int32_t turns = 0;
  int64_t tokens = 0;
};
struct ConversationTurnsKept : ByHistory<ConversationTurns> {};
// After a served turn: the sequence's turns for its history.
void keep_conversation_turns(GpuModel& m);
// The turns kept for the longest history `prompt` begins with, into the
// sequence; false (the sequence's left as they are) when none is kept.
bool resume_conversation_turns(GpuModel& m, const std::vector<int32_t>& prompt);

// A sampled run's probe taken on the head's guesses over the rows it kept
// (GpuModel::mtp_score_kept) instead of a drafting round after a catch-up:
// `accepted` of `scored` guesses count as accepted (the rounded sum of their
// chances under the run's sampling), each a round of one draft, and the
// switch is judged on them from the fixed table, as after a probe's round.
// Left off, its probing interval goes to its cap (kMaxProbeEvery) at once:
// the guesses are the evidence of more rounds than the interval's doublings
// from 8 take, and a conversation's switch starts its schedule again in
// every conversation, so probing each from 8 would cost each several
// catch-ups. A switch with no verdict yet (a run's start) is judged the
// same way, as a probe. Returns whether drafting is on.
bool sampled_scored(DriverCosts& c, int scored, int accepted);
// The switch a sampled run after `prompt` goes on from, as a record to weigh
// the turn's catch-up with (head_kept when a run kept one): nothing timed
// and nothing of the greedy runs' record enters a sampled turn's choice.
MachineCosts sampled_switch_record(const GpuModel& m, const std::vector<int32_t>& prompt);

// Before a run's first round: when the costs are known and the head's
// drafts would not pay even at the acceptance a run starts from
// (kAcceptancePrior a depth), the run starts with plain steps and probes as
// after a round that did not pay (the first probe, after 8 plain steps,
// turns drafting on for a head that pays). A switch kept from an earlier run
// is left as it is.
void choose_at_start(DriverCosts& c, const SpecAdapt& a);

// The measured round costs into the adaptation's cost model, in plain steps
// (left as they are while a length's cost cannot be estimated).
void spec_adapt_measured_costs(SpecAdapt& a, const DriverCosts& c);

// After the verification of a round drafted by the head that drafted g
// tokens and accepted acc (next to the adaptation's own update).
void head_round_accepted(DriverCosts& c, int g, int acc);

// A probe of the greedy drivers starts with a glance: the head drafts one
// token for the pending one and a plain step gives the model's own (the
// head's row is the one the plain step keeps for it, so the glance costs one
// draft step, not a verify pass). A head that agreed gets the probe's
// drafting round next (timed as every round, so costs a burst left stale are
// measured afresh); one that did not is judged as a probe round that
// accepted nothing would be, from the costs as they stand, and the probing
// interval grows. A head whose drafts never pay thus costs a draft step per
// probe instead of a round.
void head_glance(DriverCosts& c, const SpecAdapt& a, bool agreed);

// After a round drafted by the head that drafted g tokens (0: a plain step)
// in `ms`: the cost tables (only when `steady`: a round whose verify pass ran
// eagerly before its width's graphs were captured, or captured them, is not
// timed), and for a drafting round the choice at the adaptation's current
// draft length.
void record_head_round(DriverCosts& c, const SpecAdapt& a, int g, double ms, bool steady = true);

// After an n-gram round that drafted k tokens in `ms` with the running
// accepted fraction `accepted_fraction` (0 <= k): the cost table (unless
// `timed` is false: the run's first step) and the choice at k.
void record_ngram_round(DriverCosts& c, double accepted_fraction, int k, double ms, bool timed = true);

// The statistics line of one of the run's switches: "<name> drafting on|off:
// expected x.xx tokens/step-cost > | <= 1 at γ=k", why drafting stands so
// when the score alone would say otherwise (within the margin, or not judged
// yet), the yardstick (the plain step's time, or the fixed table's unit) and
// the margin, and the counts; or that nothing was measured.
void report_draft_switch(const DriverCosts& c, const DraftSwitch& s, const char* name, FILE* out = stderr);

}  // namespace tolvex
