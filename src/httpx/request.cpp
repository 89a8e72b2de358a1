#include "httpx/request.h"

#include <algorithm>
#include <cstring>

namespace zelk::httpx {

namespace {

// Hands out at most `remaining` bytes, then fails on the first byte beyond them. Asking the
// inner body for one byte more than allowed tells a body that ends exactly at the limit from
// one that goes past it.
class LimitedBody : public Body {
 public:
  LimitedBody(std::unique_ptr<Body> inner, uint64_t limit)
      : inner_(std::move(inner)), remaining_(limit) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(std::string(kBodyTooLarge), base::ErrorCode::kBodyTooLarge);
    if (n == 0) return 0;
    if (n - 1 > remaining_) n = static_cast<size_t>(remaining_) + 1;
    auto got = inner_->Read(buf, n);
    if (!got) return got;
    if (*got <= remaining_) {
      remaining_ -= *got;
      return got;
    }
    // Past the limit: hand out what was allowed, then fail from here on.
    size_t allowed = static_cast<size_t>(remaining_);
    remaining_ = 0;
    failed_ = true;
    TooLarge();
    if (allowed > 0) return allowed;
    return base::Fail(std::string(kBodyTooLarge), base::ErrorCode::kBodyTooLarge);
  }

  void TooLarge() override { inner_->TooLarge(); }
  void WillReadAtMost(uint64_t n) override { inner_->WillReadAtMost(n); }
  uint64_t SizeHint() const override {
    return std::min(inner_->SizeHint(), remaining_ == UINT64_MAX ? remaining_ : remaining_ + 1);
  }

 private:
  std::unique_ptr<Body> inner_;
  uint64_t remaining_;
  bool failed_ = false;
};

}  // namespace

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - off_);
  std::memcpy(buf, data_.data() + off_, k);
  off_ += k;
  return k;
}

Request::Request(std::string method, std::string target, Headers headers,
                 std::unique_ptr<Body> body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  if (auto t = SplitTarget(target_)) {
    path_ = std::move(t->path);
    raw_query_ = std::move(t->raw_query);
  } else {
    path_ = target_.substr(0, target_.find('?'));
  }
  query_ = ParseQuery(raw_query_);
  if (!body_) body_ = std::make_unique<StringBody>("");
}

std::string Request::DecodedPath() const {
  auto p = PathUnescape(path_);
  return p ? *p : path_;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

base::Result<size_t> Request::Read(char* buf, size_t n) { return body_->Read(buf, n); }

base::Status Request::ReadAll(std::string& out) {
  // Growing by doubling maps, copies and unmaps a large body several times over; under many
  // large bodies at once that churn stalls every thread of the process. The budget still
  // bounds what the bytes themselves take: untouched room is not resident.
  constexpr uint64_t kMaxReserve = uint64_t{32} << 20;
  if (uint64_t hint = body_->SizeHint(); hint > 0) {
    out.reserve(out.size() + static_cast<size_t>(std::min(hint, kMaxReserve)));
  }
  char buf[16384];
  for (;;) {
    auto n = body_->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    out.append(buf, *n);
  }
}

void Request::LimitBody(uint64_t max_bytes) {
  // The limited body asks for one byte past the limit to tell "exactly at" from "beyond".
  body_->WillReadAtMost(max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1);
  body_ = std::make_unique<LimitedBody>(std::move(body_), max_bytes);
}

}  // namespace zelk::httpx
