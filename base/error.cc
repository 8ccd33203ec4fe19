/*
 * Implements error values whose text, causes and detail sit in one immutable, shared node, so
 * copies share it and its address serves as identity. Wrapping builds every node; New, Join and
 * Wrap go through it. Is then searches the resulting tree of causes depth first.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorDetail> detail;
};

namespace detail {

void ResultValueOnError(const Error& err) {
  std::fprintf(stderr, "base::Result::value() on an error: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

namespace {
const std::vector<Error>& NoCauses() {
  // Lets causes() return a reference even for success and bare sentinels, which have no node.
  static const std::vector<Error> kNone;
  return kNone;
}
}  // namespace

Error Error::New(std::string message) {
  return Wrapping(std::move(message), {});
}

Error Error::Wrapping(std::string message, std::vector<Error> causes,
                      std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(detail)});
  return e;
}

std::string Error::message() const {
  if (node_) return node_->message;
  if (sentinel_) return sentinel_->text;
  return {};
}

const std::vector<Error>& Error::causes() const {
  return node_ ? node_->causes : NoCauses();
}

const ErrorDetail* Error::detail() const { return node_ ? node_->detail.get() : nullptr; }

bool Is(const Error& err, const Sentinel& target) {
  if (!err) return false;
  if (err.sentinel() == &target) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

// Dropped successes leave no blank line: success, "a", "b" gives "a\nb". A single survivor still
// gets a new node, so Is finds it but SameAs does not.
Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::Wrapping(std::move(text), std::move(kept));
}

// Check `cause` first: a success here still produces a failure, with the text "<context>: ".
Error Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error::Wrapping(std::move(text), {cause});
}

}  // namespace base
