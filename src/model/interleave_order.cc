/*
 * Builds, names, parses and classifies the orders in which two delivery paths' steps can
 * interleave, and sums up the runs made of them. Orders are generated by recursion, or read from
 * text by matching each word against the same spelling that the writer produces. The predicates
 * compare positions of steps within an order, and the rule and prefix functions use them or the
 * raw orders to describe which orders failed. `tried` and `failed` are parallel: index i means the
 * same order in both.
 */
#include "model/interleave_order.h"

#include <algorithm>

#include <fmt/format.h>

namespace {

// A missing step gets order.size(), one past the last position, so it compares as later than every
// step present. Callers rely on this for partial orders and to detect absence.
std::size_t position_of(const InterleaveOrder& order, OrderStep step) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), step) - order.begin());
}

// Depth-first search over one shared `order`: each branch pushes a step, recurses and pops it, so
// the caller finds the vector unchanged. The counts done per path keep each path's steps in
// sequence. Taking the listener first puts L,L,L,H,H,H at the front and H,H,H,L,L,L at the end;
// choosing 3 of 6 places gives 20.
void extend(InterleaveOrder& order, std::size_t listener_done, std::size_t hook_done,
            std::vector<InterleaveOrder>& orders) {
  const std::size_t steps = std::size(kPathSteps);
  if (listener_done == steps && hook_done == steps) {
    orders.push_back(order);
    return;
  }
  if (listener_done < steps) {
    order.push_back({InterleavePath::listener, kPathSteps[listener_done]});
    extend(order, listener_done + 1, hook_done, orders);
    order.pop_back();
  }
  if (hook_done < steps) {
    order.push_back({InterleavePath::hook_check, kPathSteps[hook_done]});
    extend(order, listener_done, hook_done + 1, orders);
    order.pop_back();
  }
}

}  // namespace

std::string_view path_letter(InterleavePath path) {
  switch (path) {
    case InterleavePath::listener: return "L";
    case InterleavePath::hook_check: return "H";
    case InterleavePath::send: return "S";
  }
  return "L";
}

std::string_view path_words(InterleavePath path) {
  switch (path) {
    case InterleavePath::listener: return "the listener";
    case InterleavePath::hook_check: return "the hook check";
    case InterleavePath::send: return "the send";
  }
  return "the listener";
}

std::string_view step_name(InterleaveStep step) {
  switch (step) {
    case InterleaveStep::list: return "list";
    case InterleaveStep::open: return "open";
    case InterleaveStep::rename: return "rename";
  }
  return "list";
}

std::string step_text(OrderStep step) { return fmt::format("{}:{}", path_letter(step.path), step_name(step.step)); }

std::string order_text(const InterleaveOrder& order) {
  std::string text;
  // The comma goes before each step but the first, so an empty order gives empty text.
  for (const OrderStep& step : order) text += (text.empty() ? "" : ",") + step_text(step);
  return text;
}

std::vector<InterleaveOrder> every_order() {
  std::vector<InterleaveOrder> orders;
  InterleaveOrder order;
  extend(order, 0, 0, orders);
  return orders;
}

std::vector<InterleaveOrder> every_order_with_send() {
  std::vector<InterleaveOrder> orders = every_order();
  // Taken before the loop, which appends to the vector it walks; otherwise it would visit its own
  // additions. Of the 20 orders, 10 begin with L:list, which brings the total to 30.
  const std::size_t without_send = orders.size();
  for (std::size_t i = 0; i < without_send; ++i) {
    if (orders[i].front() != OrderStep{InterleavePath::listener, InterleaveStep::list}) continue;
    InterleaveOrder order = orders[i];
    order.insert(order.begin() + 1, kSendRename);
    orders.push_back(std::move(order));
  }
  return orders;
}

bool holds_send(const InterleaveOrder& order) {
  return std::find(order.begin(), order.end(), kSendRename) != order.end();
}

std::optional<InterleaveOrder> parse_order(std::string_view text, std::string& error) {
  InterleaveOrder order;
  // Indexed by the path's enum value: listener 0, hook_check 1. The send is handled before this is
  // used, so two entries suffice.
  std::size_t next[2] = {0, 0};  // each path's next step
  if (text.empty()) {
    error = "an order needs at least one step";
    return std::nullopt;
  }
  // Ends once `begin` is npos, after the last word. A trailing comma leaves an empty last word,
  // which is rejected as no step.
  for (std::size_t begin = 0; begin != std::string_view::npos;) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view word = text.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    begin = comma == std::string_view::npos ? comma : comma + 1;
    // Only the hook check's progress matters here, so S:rename may stand before, between or after
    // the listener's steps.
    if (word == step_text(kSendRename)) {
      if (holds_send(order) || next[1] > 0) {
        error = fmt::format(
            "'{}' out of place: the send renames once, before the hook check's steps (the hook "
            "check starts once the send has exited)",
            word);
        return std::nullopt;
      }
      order.push_back(kSendRename);
      continue;
    }
    std::optional<OrderStep> step;
    for (InterleavePath path : kInterleavePaths)
      for (InterleaveStep kind : kPathSteps)
        if (word == step_text({path, kind})) step = OrderStep{path, kind};
    if (!step) {
      error = fmt::format("'{}' is no step: a step is L or H, a colon, and list, open or rename", word);
      return std::nullopt;
    }
    std::size_t& path_next = next[static_cast<std::size_t>(step->path)];
    // The bound is tested first, as it guards the array read. For "L:list,L:rename" the listener's
    // next index is 1, which is open, so the rename is refused.
    if (path_next >= std::size(kPathSteps) || kPathSteps[path_next] != step->step) {
      error = fmt::format("'{}' out of place: each path's steps come as list, open, rename, each once", word);
      return std::nullopt;
    }
    ++path_next;
    order.push_back(*step);
  }
  return order;
}

InterleaveOrder whole_order(const InterleaveOrder& partial) {
  InterleaveOrder order = partial;
  // "H:list" becomes H:list, L:list, L:open, L:rename, H:open, H:rename. A missing send is not
  // added.
  for (InterleavePath path : kInterleavePaths)
    for (InterleaveStep kind : kPathSteps)
      if (position_of(order, {path, kind}) == order.size()) order.push_back({path, kind});
  return order;
}

bool each_opens_before_other_renames(const InterleaveOrder& order) {
  // A listener that listed before the message was in place opens nothing on that listing.
  if (send_renames_after_listener_lists(order)) return false;
  const auto at = [&](InterleavePath path, InterleaveStep step) { return position_of(order, {path, step}); };
  // In L:list, L:open, H:list, H:open, L:rename, H:rename the opens are at 1 and 3 and the other
  // path's renames at 5 and 4, so both comparisons hold.
  return at(InterleavePath::listener, InterleaveStep::open) < at(InterleavePath::hook_check, InterleaveStep::rename) &&
         at(InterleavePath::hook_check, InterleaveStep::open) < at(InterleavePath::listener, InterleaveStep::rename);
}

bool send_renames_after_listener_lists(const InterleaveOrder& order) {
  // Without the holds_send test, an absent send would sit at order.size() and every order with a
  // listing would qualify.
  return holds_send(order) &&
         position_of(order, {InterleavePath::listener, InterleaveStep::list}) < position_of(order, kSendRename);
}

InterleaveOrder shortest_failing_prefix(const std::vector<InterleaveOrder>& tried, const std::vector<bool>& failed,
                                        std::size_t chosen) {
  const InterleaveOrder& order = tried.at(chosen);
  // Lengthens the prefix until no passing order shares it. If L:list, H:list... fails and a
  // passing order starts L:list, L:open, length 1 is shared and length 2 is returned. The size
  // test keeps std::equal within shorter orders. Should the chosen order itself have passed, no
  // length qualifies and the whole order comes back.
  for (std::size_t length = 1; length <= order.size(); ++length) {
    bool only_failing = true;
    for (std::size_t i = 0; i < tried.size(); ++i)
      if (!failed[i] && tried[i].size() >= length &&
          std::equal(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(length), tried[i].begin()))
        only_failing = false;
    if (only_failing) return InterleaveOrder(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return order;
}

std::string failing_orders_rule(const std::vector<InterleaveOrder>& tried, const std::vector<bool>& failed) {
  if (std::all_of(failed.begin(), failed.end(), [](bool f) { return f; })) return "every order";
  bool rule_fits = true;
  // The rule must fit both ways: one passing order that meets it, or one failing order that does
  // not, rules it out.
  for (std::size_t i = 0; i < tried.size(); ++i)
    rule_fits = rule_fits && failed[i] == each_opens_before_other_renames(tried[i]);
  if (rule_fits) return "every order where each path opens the message before the other renames or removes it";
  rule_fits = true;
  for (std::size_t i = 0; i < tried.size(); ++i)
    rule_fits = rule_fits && failed[i] == send_renames_after_listener_lists(tried[i]);
  if (rule_fits) return "every order where the send's rename follows the listener's listing";
  return {};
}

bool InterleaveOrderOutcome::failed_once() const {
  return std::any_of(classes.begin(), classes.end(), [](RaceClass c) { return is_failure(c); });
}

bool InterleaveOrderOutcome::failed_every_time() const {
  // The emptiness test is needed because all_of is true for no runs at all.
  return !classes.empty() && std::all_of(classes.begin(), classes.end(), [](RaceClass c) { return is_failure(c); });
}

RaceClass InterleaveOrderOutcome::race_class() const {
  // A failure outranks earlier passing runs, so one failing run after several good ones still
  // decides the class.
  for (RaceClass c : classes)
    if (is_failure(c)) return c;
  return classes.empty() ? RaceClass::error : classes.front();
}

unsigned InterleaveOrderOutcome::first_failed_run() const {
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (is_failure(classes[i])) return static_cast<unsigned>(i + 1);
  return 0;
}

FailureWords failure_words(RaceClass race_class) {
  switch (race_class) {
    case RaceClass::duplicated: return {"deliver twice", "delivered twice"};
    case RaceClass::lost: return {"lose the message", "lost the message"};
    case RaceClass::crosstalk: return {"deliver another run's message", "delivered another run's message"};
    case RaceClass::error: return {"end in an error", "ended in an error"};
    // These classes have no wording of their own and fall through to the general words below.
    case RaceClass::stream:
    case RaceClass::hook:
    case RaceClass::interrupted:
    case RaceClass::end: break;
  }
  return {"fail", "failed"};
}
