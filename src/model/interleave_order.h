// The orders --interleave tries: how the listener's and the hook check's
// operations on the message can follow each other, at the grain of three
// steps per path (find the message, open it, rename or remove it), and what
// a set of results over those orders says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/race_result.h"
#include "model/verdict.h"

/// Which run makes a step: a delivery path, or the send, whose one step is
/// its rename of the message into place.
enum class InterleavePath : std::uint8_t { listener, hook_check, send };

/// A path's steps on the message, in the order each path makes them.
enum class InterleaveStep : std::uint8_t {
  list,    ///< Reads the message's directory, or asks after the message by its name.
  open,    ///< Opens the message.
  rename,  ///< Renames or removes the message: its claim or its mark.
};

inline constexpr InterleaveStep kPathSteps[] = {InterleaveStep::list, InterleaveStep::open, InterleaveStep::rename};
inline constexpr InterleavePath kInterleavePaths[] = {InterleavePath::listener, InterleavePath::hook_check};

struct OrderStep {
  InterleavePath path = InterleavePath::listener;
  InterleaveStep step = InterleaveStep::list;
  bool operator==(const OrderStep&) const = default;
};

/// The steps in the order they are released. A whole order has every step
/// of both paths; one given on the command line may stop early.
using InterleaveOrder = std::vector<OrderStep>;

/// The most runs of each order one --interleave makes.
inline constexpr unsigned kMostRunsPerOrder = 1000;

/// The send's one step.
inline constexpr OrderStep kSendRename{InterleavePath::send, InterleaveStep::rename};

/// "L", "H" or "S".
std::string_view path_letter(InterleavePath path);
/// "the listener", "the hook check" or "the send".
std::string_view path_words(InterleavePath path);
/// "list", "open", "rename".
std::string_view step_name(InterleaveStep step);
/// "L:list".
std::string step_text(OrderStep step);
/// "L:list,H:list,L:open".
std::string order_text(const InterleaveOrder& order);

/// Every whole order, each path's steps in their own order: 20.
std::vector<InterleaveOrder> every_order();

/// every_order(), then each of them that begins with the listener's listing
/// again with the send's rename right after that listing: 30. The hook
/// check starts only once the send has exited, so the send's rename comes
/// before its steps; the send before the listing is the order itself.
std::vector<InterleaveOrder> every_order_with_send();

/// Whether the order holds the send's rename.
bool holds_send(const InterleaveOrder& order);

/// Reads "L:list,H:list,..." (each path's steps in their own order, each at
/// most once, and S:rename at most once before any of the hook check's);
/// the reason it cannot in `error`.
std::optional<InterleaveOrder> parse_order(std::string_view text, std::string& error);

/// `partial` with each path's missing steps after it, the listener's first.
InterleaveOrder whole_order(const InterleaveOrder& partial);

/// Whether each path opens the message before the other renames it: where
/// a tool that checks, reads, then marks delivers twice. Never where the
/// send's rename follows the listener's listing: that listing found nothing
/// to open.
bool each_opens_before_other_renames(const InterleaveOrder& order);

/// Whether the send renames the message into place after the listener has
/// listed: where a listener that moves a cursor at its listing passes over it.
bool send_renames_after_listener_lists(const InterleaveOrder& order);

/// The shortest beginning of `failing[chosen]` that only failing whole
/// orders begin with, judged over `tried` (whole orders) and `failed` (one
/// flag each): the order the command line needs to fail every time.
InterleaveOrder shortest_failing_prefix(const std::vector<InterleaveOrder>& tried, const std::vector<bool>& failed,
                                        std::size_t chosen);

/// Which orders failed, in a sentence ending the count line: "every order
/// where each path opens the message before the other renames it", "every
/// order", or empty where no rule the program knows fits.
std::string failing_orders_rule(const std::vector<InterleaveOrder>& tried, const std::vector<bool>& failed);

/// One step as a run made it.
struct HappenedStep {
  OrderStep step;
  bool made = false;
  /// The call, "stat .qmr/pending", or why it was not made ("the hook check
  /// exited before it").
  std::string what;
};

/// One run of an order as it went, as the console, the record and the
/// artifacts show it.
struct InterleaveRunOutcome {
  InterleaveOrder order;
  std::size_t order_number = 1;         ///< Its order's place among those tried, from 1.
  std::size_t orders = 1;               ///< How many orders were tried.
  unsigned run = 1;                     ///< Its run within the order, from 1.
  std::vector<HappenedStep> steps;      ///< In release order.
  std::vector<std::string> free_calls;  ///< Calls on the message outside the order ("L: open .qmr/claimed").
  std::string reading;                  ///< A failed run's reading, the failure explanations' sentence.
  RaceResult result;                    ///< Its class, message, timeline, file trace and outputs.
};

/// What the orders of a failing class do and did: "deliver twice" and
/// "delivered twice", as a count line and a fix's statement say it.
struct FailureWords {
  std::string_view does;
  std::string_view did;
};
FailureWords failure_words(RaceClass race_class);

/// What one order's runs came to, as the console and the reports show it.
struct InterleaveOrderOutcome {
  InterleaveOrder order;
  std::vector<RaceClass> classes;  ///< One per run, in run order.
  /// The steps as the last run made them: "L:list stat .qmr/pending",
  /// "L:open not made: made its rename first", "free L: open .qmr/claimed".
  std::vector<std::string> steps;
  std::string reading;  ///< The first failed run's reading; empty when none failed.
  std::string message;  ///< The first failed run's message.
  /// The first failed run's steps as they happened and its calls outside
  /// the order, for the reports that draw them; empty when none failed.
  std::vector<HappenedStep> failed_steps;
  std::vector<std::string> failed_free_calls;
  double seconds = 0;  ///< All its runs together.
  bool failed_once() const;
  bool failed_every_time() const;
  /// The class the order stands for: its first failed run's, else its first run's.
  RaceClass race_class() const;
  /// The first failed run's number within the order, from 1; 0 when none failed.
  unsigned first_failed_run() const;
};
