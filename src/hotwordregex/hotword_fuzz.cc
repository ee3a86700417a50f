// Hotword patterns and texts from arbitrary bytes: the input is a pattern, a NUL byte and a
// text. A pattern either compiles within its bounds or is refused with ErrPattern; a
// compiled pattern answers for every text, refuses only text that is not valid UTF-8, and
// does no more work than the text length times the program size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json_reader.h"
#include "hotwordregex/regexp.h"

namespace {

// Work grows with text length times program size, as it should; longer texts only slow
// the search for faults down.
constexpr size_t kMaxText = 1024;
constexpr size_t kMaxInstructions = (1 << 20) / 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hw = quorvel::hotwordregex;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  std::string_view text =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);

  const quorvel::base::Context ctx = quorvel::base::Context::Background();
  auto re = hw::Compile(ctx, pattern);
  if (!re.ok()) {
    if (!re.error().Is(hw::ErrPattern)) std::abort();
    return 0;
  }
  const size_t n = (*re)->InstructionCount();
  if (n == 0 || n > kMaxInstructions) std::abort();

  for (std::string_view t : {text, pattern}) {
    uint64_t steps = 0;
    auto got = (*re)->MatchCounting(ctx, t, &steps);
    if (steps > (t.size() + 1) * n) std::abort();
    const bool valid = quorvel::base::json::ValidUTF8(t);
    if (got.ok() != valid) std::abort();
    if (!got.ok() && !got.error().Is(hw::ErrPattern)) std::abort();
    if (got.ok()) {
      auto again = (*re)->MatchString(ctx, t);
      if (!again.ok() || *again != *got) std::abort();
    }
  }
  return 0;
}
