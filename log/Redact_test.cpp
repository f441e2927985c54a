#include "log/Redact.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/RedactIcu.h"
#include "platform/Utf8.h"

namespace tessary::log {
namespace {

std::string utf8(char32_t codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// The home folder that masked() and reference() pass on.
std::string currentHome = "/home/demo";

// Makes `home` the home folder of masked() and reference() for the life of the object.
class ScopedHome {
 public:
  explicit ScopedHome(std::string home) : saved_(std::exchange(currentHome, std::move(home))) {}
  ~ScopedHome() { currentHome = saved_; }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::string saved_;
};

std::string masked(std::string_view text) {
  return redact(text, currentHome);
}
std::string reference(std::string_view text) {
  return redactWithIcu(text, currentHome);
}

// Our output must be ICU's, byte for byte, and valid UTF-8.
void expectSameAsIcu(const std::string& input) {
  const std::string ours = masked(input);
  ASSERT_EQ(ours, reference(input)) << "input: " << ::testing::PrintToString(input);
  ASSERT_TRUE(platform::isValidUtf8(ours)) << ::testing::PrintToString(input);
}

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(RedactTest, MasksLikeTheReference) {
  struct Case {
    std::string input;
    std::string expected;
    std::string home = "/Users/demo";
  };
  const Case cases[] = {
      {"ShareExtension: stored 28z4atz8kd1d792p89k185u000.pdf",
       "ShareExtension: stored 28z4atz8kd1d792p89k185u000.pdf"},
      {"", ""},
      {"from alice@example.com to bob.smith+tag@mail.example.org.", "from <email> to <email>."},
      {"a@b.cd.e and x@host.c", "<email>.e and x@host.c"},
      {"reach me@x.y.zz now", "reach <email> now"},
      {"@example.com and alice@ and @", "@example.com and alice@ and @"},
      {"a@b.cc@d.ee", "<email>@d.ee"},  // the search resumes at the "@" after the first
      {"jwt " + kJwt + " end", "jwt <token> end"},
      {"eyJabcdefghi.abcdefghij.abcdefghij", "eyJabcdefghi.abcdefghij.abcdefghij"},
      {"eyJabcdefghij.abcdefghi.abcdefghij", "eyJabcdefghij.abcdefghi.abcdefghij"},
      {"eyJabcdefghij.abcdefghij.abcdefghi", "eyJabcdefghij.abcdefghij.abcdefghi"},
      {"eyJabcdefghij.abcdefghij.abcdefghij", "<token>"},
      {"eyJeyJ-eyJ_x.eyJabcdefghij.abcdefghij.abcdefghij", "eyJeyJ-eyJ_x.<token>"},
      {"eyJeyJeyJ-eyJ_x.eyJabcdefghij.abcdefghij", "<token>"},
      {"PASSWORD: hunter2", "PASSWORD=<redacted>"},
      {"Api-Key=abc api_key:abc APIKEY 'abc'",
       "Api-Key=<redacted> api_key=<redacted> APIKEY=<redacted>"},
      {"secretary: x, passwords: y", "secretary: x, passwords: y"},
      {"password: ", "password: "},
      {"password::", "password=<redacted>"},
      {"mytoken: abc", "mytoken=<redacted>"},
      {"login password: \"hunter2\" ok", "login password=<redacted> ok"},
      {"credential: first second", "credential=<redacted> second"},
      {"token: alice@example.com", "token=<redacted>"},
      {"Authorization: Bearer " + kJwt, "Authorization: Bearer=<redacted>"},
      {"bearer\t\n  x", "bearer=<redacted>"},
      {"/Users/demo/Documents/report.pdf", "/Users/<user>/Documents/report.pdf"},
      {"/Users/demo/a /Users/demo/b", "/Users/<user>/a /Users/<user>/b"},
      // The home folder is /Users/demo itself, and the "/" of the first marker starts it again.
      {"/Users/demo/Users/demo/", "/Users/<user>/Users/<user>/"},
      {"at /Users/demo", "at /Users/demo"},
      {"/users/demo/ and /Users/other/ and /Users/demonic/",
       "/users/demo/ and /Users/other/ and /Users/demonic/"},
      // The "/Users/" rule takes only the last component of the home folder, wherever it lies.
      {"/Users/alice/Desktop", "/Users/<user>/Desktop", "/home/alice"},
      {"/Users/alice/Desktop", "/Users/alice/Desktop", "/home/alice/"},
      {"/Users//Desktop", "/Users//Desktop", "/"},
      // The home folder itself, where it really lies.
      {"/home/alice/Documents/x.pdf", "/home/<user>/Documents/x.pdf", "/home/alice"},
      {"/home/alice/a /Users/alice/b", "/home/<user>/a /Users/<user>/b", "/home/alice"},
      {"/home/alice/x", "/home/<user>/x", "/home/alice/"},
      {"/data/u/alice/x", "/data/u/<user>/x", "/data/u/alice"},
      {"/alice/x", "/<user>/x", "/alice"},
      {"at /home/alice", "at /home/alice", "/home/alice"},
      {"/home/alicex/ /home/Alice/ /home/bob/", "/home/alicex/ /home/Alice/ /home/bob/",
       "/home/alice"},
      {"/x/ and //", "/x/ and //", "/"},
      {"alice/x /home/alice/x", "alice/x /home/alice/x", "alice"},
      // A value ends where another key word, its separators and a value begin, so that one's
      // value is masked too.
      {"token:abc,password: hunter2", "token=<redacted>password=<redacted>"},
      {"api_key=k1;secret: s2 done", "api_key=<redacted>secret=<redacted> done"},
      {"\"title\":\"token=abc\"},{\"name\":\"password hunter2.pdf\"",
       "\"title\":\"token=<redacted>password=<redacted>"},
      {"password: token: x", "password=<redacted>token=<redacted>"},
      {"password=token=abc", "password=<redacted>token=<redacted>"},
      // A key word without a value of its own, or directly followed by a letter, stays inside.
      {"token=abcpassword: ", "token=<redacted> "},
      {"token=mytokenvalue secret", "token=<redacted> secret"},
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    EXPECT_EQ(masked(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_EQ(reference(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(RedactTest, RepairsInvalidUtf8BeforeMasking) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"password:\xFFhunter2", "password=<redacted>"},
      {"password: \xC3hunter2 rest", "password=<redacted> rest"},
      {"\xE2\x82token: hunter2", kFffd + "token=<redacted>"},
      {"to\xFFken: hunter2", "to" + kFffd + "ken: hunter2"},
      {"alice\xC0@example.com", "alice" + kFffd + "@example.com"},
      {"\xF0\x9F\x98"
       "alice@example.com",
       kFffd + "<email>"},
      {"eyJ\xED\xA0\x80"
       "abcdefghij.abcdefghij.abcdefghij",
       "eyJ" + kFffd + kFffd + kFffd + "abcdefghij.abcdefghij.abcdefghij"},
      {"/Users/demo\xFF/x", "/Users/demo" + kFffd + "/x"},
  };
  ScopedHome home("/Users/demo");
  for (const auto& c : cases) {
    EXPECT_EQ(masked(c.input), c.expected) << ::testing::PrintToString(c.input);
    expectSameAsIcu(c.input);
  }
  // An account name that is not valid UTF-8 is compared in its repaired form, as ICU does.
  ScopedHome oddHome("/home/d\xFF");
  expectSameAsIcu("/Users/d\xFF/x and /Users/d\xEF\xBF\xBD/y");
}

// \s is Unicode's White_Space, and ICU's case folding is full folding, under which "ß" is "ss".
TEST(RedactTest, UnicodeWhiteSpaceAndCaseFoldingLikeTheReference) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE))
      continue;
    const std::string input = "token" + utf8(c) + "value";
    EXPECT_EQ(masked(input), "token=<redacted>") << std::hex << static_cast<std::uint32_t>(c);
    expectSameAsIcu(input);
    expectSameAsIcu("password:" + utf8(c));
    expectSameAsIcu("password:a" + input);
  }
  for (char32_t c : {0x180E, 0x200B, 0xFEFF, 0x1C, 0x1F})  // not white space
    expectSameAsIcu("token" + utf8(c) + "value");

  // Every character whose case folding holds an ASCII letter, plus the Turkish dotless i, in
  // place of each letter of each key word.
  std::vector<char32_t> folding = {0x0131};
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(c));
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t foldedLength =
        u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &status);
    for (int32_t i = 0; i < foldedLength; ++i) {
      if (folded[i] < 0x80 && u_isalpha(folded[i])) {
        folding.push_back(c);
        break;
      }
    }
  }
  ASSERT_GT(folding.size(), 60u);
  const std::string words[] = {"bearer",  "token",    "apikey", "api_key",
                               "api-key", "password", "secret", "credential"};
  for (const std::string& word : words) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      for (char32_t c : folding) {
        const std::string spelled = word.substr(0, i) + utf8(c) + word.substr(i + 1);
        expectSameAsIcu(spelled + ": v");
        expectSameAsIcu("token=a" + spelled + ": v");  // where a value ends
        if (i + 1 < word.size())                       // one character for two letters
          expectSameAsIcu(word.substr(0, i) + utf8(c) + word.substr(i + 2) + "=v");
      }
    }
  }
  EXPECT_EQ(masked("pa\xC3\x9Fword: v PA\xE1\xBA\x9EWORD: w"),
            "pa\xC3\x9Fword=<redacted> PA\xE1\xBA\x9EWORD=<redacted>");
  EXPECT_EQ(masked("api\xE2\x84\xAA"
                   "ey: v \xC5\xBF"
                   "ecret: w"),
            "api\xE2\x84\xAA"
            "ey=<redacted> \xC5\xBF"
            "ecret=<redacted>");
  EXPECT_EQ(masked("ap\xC4\xB0key: v ap\xC4\xB1key: w"), "ap\xC4\xB0key: v ap\xC4\xB1key: w");
}

// Short texts made of near misses of every pattern, so that the skips over "@" runs and
// base64url runs and the key-word filter get every chance to change the answer.
class TextGenerator {
 public:
  std::string text() {
    std::string out;
    for (int shapes = 1 + pick(5); shapes > 0; --shapes) {
      switch (pick(5)) {
        case 0:
          out += token();
          break;
        case 1:
          out += email();
          break;
        case 2:
          out += secret();
          break;
        default:
          for (int n = 1 + pick(4); n > 0; --n)
            out += oneOf(kNoise);
      }
    }
    return out;
  }

 private:
  static constexpr std::string_view kBase64Url =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  const std::string& oneOf(const std::vector<std::string>& options) {
    return options[static_cast<std::size_t>(pick(static_cast<int>(options.size())))];
  }
  std::string run(std::string_view alphabet, int length) {
    std::string out;
    for (; length > 0; --length)
      out += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
    if (!out.empty() && pick(6) == 0)  // a start of a token inside the run
      out.insert(static_cast<std::size_t>(pick(static_cast<int>(out.size()))), "eyJ");
    return out;
  }
  // "eyJ" and three parts around the minimum length, usually joined by dots.
  std::string token() {
    std::string out = pick(4) == 0 ? "" : "eyJ";
    for (int part = 0; part < 3; ++part) {
      if (part > 0)
        out += pick(6) == 0 ? oneOf(kNoise) : ".";
      out += run(kBase64Url, 7 + pick(6));
    }
    return out;
  }
  // A local part, "@" and a few short domain labels; a final label of one letter or none.
  std::string email() {
    std::string out = run("abz09._%+-", pick(6)) + (pick(8) == 0 ? oneOf(kNoise) : "@");
    for (int labels = pick(4); labels >= 0; --labels) {
      out += run("ab-09", pick(3));
      if (labels > 0 || pick(2) == 0)
        out += ".";
    }
    return out + run("abcXYZ", pick(4));
  }
  // A key word as it may be spelled, separators and a value, or nothing after them.
  std::string secret() {
    std::string out = oneOf(kWords);
    for (int n = pick(4); n > 0; --n)
      out += oneOf(kSeparators);
    return out + (pick(3) == 0 ? "" : oneOf(kNoise));
  }

  std::mt19937 random_{20240917};
  const std::vector<std::string> kWords = {"token",
                                           "TOKEN",
                                           "bearer",
                                           "Bearer",
                                           "password",
                                           "pa\xC3\x9Fword",
                                           "PASS\xC5\xBFWORD",
                                           "passwords",
                                           "secret",
                                           "\xC5\xBF"
                                           "ecret",
                                           "secretary",
                                           "credential",
                                           "api",
                                           "apikey",
                                           "api_key",
                                           "api-Key",
                                           "api\xE2\x84\xAA"
                                           "ey",
                                           "ap\xC4\xB0key",
                                           "ap\xC4\xB1key",
                                           "myToken"};
  const std::vector<std::string> kSeparators = {
      " ",  " ",          ":",          "=",          "\"",         "'",          "\t", "\n",
      "\v", utf8(0x00A0), utf8(0x2003), utf8(0x3000), utf8(0x0085), utf8(0x180E), "-",  "\xFF"};
  const std::vector<std::string> kNoise = {
      "@",          ".",           "eyJ",       "a",
      "Z",          "0",           "-",         "_",
      "%",          " ",           ":",         "=",
      "\"",         "/",           "\xC3\xA9",  "\xF0\x9F\x98\x80",
      "\xFF",       "\xC3",        "\xE2\x82",  std::string(1, '\0'),
      utf8(0x00A0), "abcdefghij",  "com",       "/Users/demo/",
      "/Users/",    "/Users/demo", "<email>",   "token: ",
      "x@y.zz",     "/home/demo/", "/home/demo"};
};

TEST(RedactTest, GeneratedTextsLikeTheReference) {
  ScopedHome home("/home/demo");
  TextGenerator generator;
  int emails = 0, tokens = 0, secrets = 0, homes = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string input = generator.text();
    expectSameAsIcu(input);
    if (HasFatalFailure())
      return;
    const std::string output = masked(input);
    emails += output.find("<email>") != std::string::npos;
    tokens += output.find("<token>") != std::string::npos;
    secrets += output.find("=<redacted>") != std::string::npos;
    homes += output.find("<user>") != std::string::npos;
  }
  // Every rule must have had its share of hits, or the comparison proves little.
  EXPECT_GT(emails, 500);
  EXPECT_GT(tokens, 150);
  EXPECT_GT(secrets, 500);
  EXPECT_GT(homes, 150);
}

// Which UTF-16 units of `text` the secret rule `pattern` hides (a match less its key word), and
// which ones its matches keep visible as their key word.
struct SecretMasking {
  std::vector<bool> hidden, keyWord;
};
SecretMasking secretMasking(const icu::UnicodeString& text, const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  SecretMasking masking{std::vector<bool>(static_cast<std::size_t>(text.length())),
                        std::vector<bool>(static_cast<std::size_t>(text.length()))};
  while (U_SUCCESS(status) && matcher->find(status)) {
    const int32_t begin = matcher->start(status), end = matcher->end(status);
    const int32_t wordEnd = matcher->end(1, status);
    for (int32_t i = begin; i < end; ++i)
      (i < wordEnd ? masking.keyWord : masking.hidden)[static_cast<std::size_t>(i)] = true;
  }
  EXPECT_TRUE(U_SUCCESS(status));
  return masking;
}

// A value used to run to the next white space. Now that it ends where another key word with its
// value begins, everything that was hidden still is, apart from those key words themselves,
// which now stand in the text as the start of masks of their own.
TEST(RedactTest, ValuesThatEndAtAKeyWordHideAllTheyHidBefore) {
  constexpr char kValueToWhiteSpace[] =
      R"((?i)(bearer|token|api[_-]?key|password|secret|credential)[\s:="']+\S+)";
  TextGenerator generator;
  int changed = 0;
  for (int round = 0; round < 6000; ++round) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(generator.text());
    const SecretMasking before = secretMasking(text, kValueToWhiteSpace);
    const SecretMasking now = secretMasking(text, kIcuSecretPattern);
    changed += before.hidden != now.hidden;
    for (std::size_t i = 0; i < before.hidden.size(); ++i) {
      if (before.hidden[i] && !now.hidden[i]) {
        std::string utf8;
        ASSERT_TRUE(now.keyWord[i]) << text.toUTF8String(utf8) << " at " << i;
      }
    }
  }
  EXPECT_GT(changed, 100);  // or the comparison proves little
}

// Most texts are let through after one quick look that decides whether any rule could apply;
// that look goes over sixteen bytes at a time. Each kind of text that a rule takes must be seen
// wherever it lies: first, last, and on either side of every sixteen-byte boundary.
TEST(RedactTest, SeesWhatRulesTakeAtEveryPosition) {
  ScopedHome home("/home/demo");
  const std::string needles[] = {"a@b.cc",
                                 "/home/demo/x",
                                 "eyJabcdefghij.abcdefghij.abcdefghij",
                                 "password: x",
                                 "TOKEN=x",
                                 "Api-Key'x",
                                 "bearer\tx",
                                 "/Users/demo/x",
                                 "\xFF",
                                 "\xE2\x82",
                                 "\xC3\xA9",
                                 "\xC5\xBF"
                                 "ecret: x"};
  for (const std::string& needle : needles) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        // Spaces and dots in the filler give the quick look marks of its own to pass over.
        std::string input;
        for (std::size_t i = 0; i < before; ++i)
          input += i % 5 == 4 ? ' ' : 'd';
        input += needle;
        input.append(after, '.');
        expectSameAsIcu(input);
        if (HasFatalFailure())
          return;
      }
    }
  }
}

// The appending and the storage forms give masked()'s text; the storage form hands back the text
// itself when nothing changes.
TEST(RedactTest, AppendingAndStorageFormsGiveTheSameText) {
  ScopedHome home("/Users/demo");
  for (const std::string input : {"plain text, nothing to mask at all", "mail a@b.cc now",
                                  "stored /Users/demo/x", "bad \xFF byte", ""}) {
    const std::string expected = masked(input);
    std::string out = "prefix ";
    redactAppend(out, input, currentHome);
    EXPECT_EQ(out, "prefix " + expected);
    std::string storage = "left over";
    const std::string_view text = redact(input, currentHome, storage);
    EXPECT_EQ(text, expected);
    if (expected == input) {
      EXPECT_EQ(text.data(), input.data()) << input;
    }
  }
}

TEST(RedactTest, WithholdsWhatTheEngineGaveUpOn) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"mail alice@example.com now", "mail <withheld>"},
      {"id " + kJwt + " end", "id <withheld>"},
      {"login password: hunter2", "<withheld>"},
      {"plain text stays", "plain text stays"},
  };
  setRedactMatchLimitForTesting(1);
  for (const auto& c : cases)
    EXPECT_EQ(masked(c.input), c.expected) << c.input;
  setRedactMatchLimitForTesting(0);
  for (const auto& c : cases)
    EXPECT_EQ(masked(c.input), reference(c.input)) << c.input;
}

// Inputs on which a backtracking engine goes quadratic.
TEST(RedactTest, LongInputsAreMaskedInFull) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const auto cases = [](std::size_t n) {
    const std::string letters(n / 2, 'a');
    const auto repeat = [n](std::string_view unit) {
      std::string text;
      while (text.size() < n)
        text += unit;
      return text;
    };
    const std::string starts = repeat("eyJ");
    return std::vector<Case>{
        {letters + "@" + letters, letters + "@" + letters},
        {letters + "@" + letters + ".cc", "<email>"},
        {"x@" + repeat("a.") + "cc", "<email>"},
        {repeat("a@"), repeat("a@")},
        {starts, starts},
        {starts + ".abcdefghij.abcdefghij", "<token>"},
        {repeat("tokenpassword"), repeat("tokenpassword")},
        {"password" + std::string(n, ' '), "password" + std::string(n, ' ')},
        {"password" + std::string(n, ':'), "password=<redacted>"},
        {"token: " + letters + letters, "token=<redacted>"},
    };
  };
  // ICU would take minutes on these, so the expected texts are written out; what matters is that
  // none of them makes the engine give up.
  for (const auto& c : cases(1 << 20))
    EXPECT_TRUE(masked(c.input) == c.expected) << c.input.substr(0, 40);
  // Past the engine's default cap of ten million backtracking steps, which these two would reach
  // one character at a time.
  const std::size_t huge = 12 << 20;
  EXPECT_TRUE(masked("password" + std::string(huge, ' ')) == "password" + std::string(huge, ' '));
  std::string dots = "x@";
  while (dots.size() < huge)
    dots += "a.";
  EXPECT_TRUE(masked(dots) == dots);
  // Shorter ones are within the reference's reach.
  for (const auto& c : cases(3000)) {
    EXPECT_EQ(masked(c.input), c.expected) << c.input.substr(0, 40);
    expectSameAsIcu(c.input);
  }
}

// Records may be logged from static destructors, which run after the main thread's thread-local
// objects are gone. (A fault here shows as a use after free under AddressSanitizer.)
TEST(RedactTest, WorksDuringStaticDestruction) {
  struct RedactsAtExit {
    ~RedactsAtExit() {
      if (masked("password: x") != "password=<redacted>")
        std::abort();
    }
  };
  static RedactsAtExit atExit;
  EXPECT_EQ(masked("password: x"), "password=<redacted>");
}

TEST(RedactTest, ManyThreadsAtOnce) {
  const std::string input = "user alice@example.com token: " + kJwt + " /Users/x";
  const std::string expected = reference(input);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        mismatches[t] += masked(input) != expected;
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int count : mismatches)
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace tessary::log
