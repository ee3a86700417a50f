#include "runner/domain/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runner/domain/enum_text.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {
namespace {

namespace v1 = experiment::runner::v1;

std::string Write(const Value& v) {
  auto out = WriteValue(v);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : std::string();
}

TEST(CanonicalJSON, ObjectsKeepTheirOrder) {
  Object ba;
  ba.Add("b", Value::U64(1)).Add("a", Value::U64(2));
  Object ab;
  ab.Add("a", Value::U64(2)).Add("b", Value::U64(1));
  EXPECT_EQ(Write(Value::Obj(ba)), R"({"b":1,"a":2})");
  EXPECT_EQ(Write(Value::Obj(ab)), R"({"a":2,"b":1})");
  EXPECT_NE(digest("kelm-run-start-request-v1", Write(Value::Obj(ba))),
            digest("kelm-run-start-request-v1", Write(Value::Obj(ab))));
  // Duplicates are written as given, never removed.
  Object dup;
  dup.Add("a", Value::Null()).Add("a", Value::Bool(true));
  EXPECT_EQ(Write(Value::Obj(dup)), R"({"a":null,"a":true})");
}

TEST(CanonicalJSON, ScalarsAndContainers) {
  Object inner;
  inner.Add("k", Value::Arr({}));
  Array list = {Value::Null(), Value::Bool(false), Value::I64(-12), Value::U64(18446744073709551615ull),
                Value::U32(5), Value::Text("x"), Value::Obj({}), Value::Obj(inner),
                Value::Bytes(R"({"z":1})")};
  EXPECT_EQ(Write(Value::Arr(list)),
            R"([null,false,-12,18446744073709551615,5,"x",{},{"k":[]},{"z":1}])");
  EXPECT_EQ(Write(Value::I64(5)), Write(Value::U64(5)));
  EXPECT_EQ(Write(Value::U32(5)), "5");
  EXPECT_EQ(Write(Value::I64(0)), "0");
}

TEST(CanonicalJSON, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x0b\0", 4), R"("\u0001\u001f\u000b\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xc3\xa9\xe2\x80\xa8\xef\xbb\xbf", "\"\xc3\xa9\xe2\x80\xa8\xef\xbb\xbf\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Write(Value::Text(c.in)), c.out);
  }
}

TEST(CanonicalJSON, InvalidUTF8FailsTheWholeDocument) {
  Object deep;
  deep.Add("ok", Value::Arr({Value::Text("fine"), Value::Arr({Value::Text("\xff")})}));
  std::string buffer = "prefix";
  base::Status s = appendValue(&buffer, Value::Obj(deep));
  EXPECT_TRUE(s.Is(ErrInvalidUTF8));
  EXPECT_EQ(s.message(), "invalid UTF-8");
  EXPECT_EQ(buffer, "prefix");  // nothing partial
  Object bad_key;
  bad_key.Add("\xc0\x80", Value::Null());
  EXPECT_TRUE(WriteValue(Value::Obj(bad_key)).Is(ErrInvalidUTF8));
}

TEST(CanonicalJSON, Floats) {
  const struct {
    double in;
    const char* out;
  } kCases[] = {
      {1, "1.0"},
      {100, "100.0"},
      {1.5, "1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {-0.00000025, "-2.5e-7"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1, "-1.0"},
      {123.456, "123.456"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Write(Value::Float(c.in)), c.out);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto r = WriteValue(Value::Float(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrNonFiniteFloat));
    EXPECT_EQ(r.error().message(), "domain JSON float must be finite");
  }
}

// Vectors computed outside this code from the framing rule: SHA-256 over the tag, a NUL,
// the 8-byte big-endian document length and the document.
TEST(Digests, FixedVectors) {
  EXPECT_EQ(digest("quorvel-runner-admission-binding-v1", ""),
            "139c5ba8945dfcefcd6afdaa6c9678289e202d035c0fa3c26ba4ede3b76ea052");
  EXPECT_EQ(digest("kelm-run-start-request-v1", R"({"b":1,"a":2})"),
            "330d58c93e6b4e177277fa8035fd4cc8341f0ae52385571e26f16cdc1e3d5487");
  EXPECT_EQ(rawDigest("Hello"), "185f8db32271fe25f561a6fc938b2e264306ec304eda518007d1764826381969");
}

TEST(Checks, ValidUUID) {
  const std::string good = "0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1";
  EXPECT_TRUE(validUUID(good, true));
  EXPECT_FALSE(validUUID("0F1E2D3C-4B5A-6978-8A9B-ACBDCEDFE0F1", true));
  EXPECT_FALSE(validUUID("0f1e2d3c4-b5a-6978-8a9b-acbdcedfe0f1", true));  // hyphen moved
  EXPECT_FALSE(validUUID(good.substr(1), false));
  EXPECT_FALSE(validUUID("0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0fg", false));
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(validUUID(nil, true));
  EXPECT_TRUE(validUUID(nil, false));
}

TEST(Checks, ValidDigest) {
  EXPECT_TRUE(validDigest(std::string(64, 'A')));
  EXPECT_TRUE(validDigest(std::string(64, 'f')));
  EXPECT_FALSE(validDigest(std::string(63, 'a')));
  EXPECT_FALSE(validDigest(std::string(65, 'a')));
  EXPECT_FALSE(validDigest(std::string(63, 'a') + "g"));
}

TEST(Checks, Timestamps) {
  const struct {
    int64_t seconds;
    int32_t nanos;
    const char* text;
  } kFormat[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1735787045, 120000000, "2025-01-02T03:04:05.120Z"},
      {1735787045, 1000, "2025-01-02T03:04:05.000001Z"},
      {1735787045, 1, "2025-01-02T03:04:05.000000001Z"},
      {1735787045, 1500000, "2025-01-02T03:04:05.001500Z"},
  };
  for (const auto& c : kFormat) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimestamp(base::Time::FromUnix(c.seconds, c.nanos)), c.text);
    EXPECT_TRUE(canonicalTime(c.text));
  }
  const struct {
    const char* text;
    bool ok;
  } kCheck[] = {
      {"2025-01-02T03:04:05Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59.999999999Z", true},
      {"2025-01-02T03:04:05.000Z", false},
      {"2025-01-02T03:04:05.1Z", false},
      {"2025-01-02T03:04:05.100Z", true},
      {"2025-01-02T03:04:05.1000Z", false},
      {"2025-01-02T03:04:05+00:00", false},
      {"2025-01-02T03:04:05z", false},
      {"2025-01-02t03:04:05Z", false},
      {"2025-02-30T03:04:05Z", false},
      {"2025-01-02T24:00:00Z", false},
      {"2025-01-02T03:04:60Z", false},
      {"2025-01-02 03:04:05Z", false},
      {"", false},
  };
  for (const auto& c : kCheck) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonicalTime(c.text), c.ok);
  }
}

TEST(Checks, Nonblank) {
  EXPECT_TRUE(nonblank("\xce\xb1\xce\xb2\xce\xb3", 3));   // three Greek letters, six bytes
  EXPECT_FALSE(nonblank("\xce\xb1\xce\xb2\xce\xb3\xce\xb4", 3));
  EXPECT_FALSE(nonblank(" \t ", 10));
  EXPECT_FALSE(nonblank("", 10));
  EXPECT_FALSE(nonblank("\xe3\x80\x80", 10));  // ideographic space only
  EXPECT_FALSE(nonblank("\xff", 10));
  EXPECT_TRUE(nonblank("  a  ", 5));
}

TEST(EnumTexts, BothDirections) {
  EXPECT_EQ(Text(v1::REASONING_EFFORT_XHIGH), "xhigh");
  EXPECT_EQ(Text(v1::NATIVE_CAPTURE_NO_OUTPUT_CONFIRMED), "no_output_confirmed");
  EXPECT_EQ(Text(v1::NATIVE_EFFECT_COMPLETED_RESULT), "completed_result");
  EXPECT_EQ(Text(v1::RUN_INPUT_ROUTED_STATE_FALLBACK_QUEUED), "fallback_queued");
  EXPECT_EQ(Text(v1::REASONING_PROVIDER_LOCAL_OPENAI), "local_openai");
  EXPECT_EQ(Text(v1::REASONING_EFFORT_UNSPECIFIED), "");
  EXPECT_EQ(Text(static_cast<v1::ReasoningEffort>(9)), "");
  EXPECT_EQ(Text(v1::CONTROL_KIND_CANCEL), "");  // never in canonical JSON
  EXPECT_EQ(FromText<v1::ReasoningEffort>("xhigh"), v1::REASONING_EFFORT_XHIGH);
  EXPECT_EQ(FromText<v1::ReasoningEffort>("XHIGH"), v1::REASONING_EFFORT_UNSPECIFIED);
  EXPECT_EQ(FromText<v1::FailureCode>("store_unavailable"), v1::FAILURE_CODE_STORE_UNAVAILABLE);
  EXPECT_EQ(FromText<v1::FailureCode>("nothing"), v1::FAILURE_CODE_UNSPECIFIED);
}

}  // namespace
}  // namespace quorvel::domain
