#include "log/Redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/Utf8.h"

// The masking rules were first written for ICU's regular expressions, and ICU stays the
// reference: Redact_test.cpp runs both engines side by side. PCRE2 needs two changes to the
// secret pattern to give the same answers:
//  - ICU's \s is exactly the White_Space property. PCRE2's differs (it also takes U+180E), so the
//    class is spelled out.
//  - ICU compares case-insensitive literals under full case folding, where "ß" and "ẞ" fold to
//    "ss"; PCRE2 folds one character to one. "ss" is the only multi-letter folding that occurs in
//    a key word, hence the alternative in "pa(?:ss|ß)word" (caseless "ß" also takes "ẞ").
//
// A backtracking engine is quadratic on the e-mail and token patterns (a long run of letters with
// an "@" in the middle, say). Both patterns are therefore only ever tried anchored,
// at the one place per "@" or per base64url run where a match can start; the reasons are given at
// maskEmails() and maskTokens().

namespace tessary::log {
namespace {

constexpr char kEmailPattern[] = R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})";
constexpr char kTokenPattern[] = R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})";
// A value runs over characters that are not white space, but ends where another key word, its
// separators and a value begin: one credential's value must not swallow the next key word and
// leave that one's own value unmasked. When a key word's separators are followed directly by
// such a start, its value is empty. The value's repetition is possessive: nothing follows it, so
// giving characters back could never help, and JIT code would otherwise keep a backtracking
// frame per character and run out of stack on a long value.
#define ZK_WHITE_SPACE \
  R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
#define ZK_KEY_WORD R"(bearer|token|api[_-]?key|pa(?:ss|ß)word|secret|credential)"
#define ZK_SEPARATORS R"([)" ZK_WHITE_SPACE R"(:="']+)"
#define ZK_VALUE_CHARACTER R"([^)" ZK_WHITE_SPACE R"(])"
#define ZK_NEXT_SECRET R"((?:)" ZK_KEY_WORD R"())" ZK_SEPARATORS ZK_VALUE_CHARACTER
constexpr char kSecretPattern[] =
    R"((?i)()" ZK_KEY_WORD R"())" ZK_SEPARATORS R"((?:(?:(?!)" ZK_NEXT_SECRET
    R"())" ZK_VALUE_CHARACTER R"()++|(?=)" ZK_NEXT_SECRET R"()))";
#undef ZK_NEXT_SECRET
#undef ZK_VALUE_CHARACTER
#undef ZK_SEPARATORS
#undef ZK_KEY_WORD
#undef ZK_WHITE_SPACE

constexpr std::string_view kEmailMarker = "<email>";
constexpr std::string_view kTokenMarker = "<token>";
constexpr std::string_view kSecretMarker = "=<redacted>";
constexpr std::string_view kHomePrefix = "/Users/";
constexpr std::string_view kHomeReplacement = "/Users/<user>/";
constexpr std::string_view kUserMarker = "<user>/";

std::atomic<std::uint32_t> matchLimitForTesting{0};

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::string_view members) {
  ByteSet set{};
  for (char c : members)
    set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The local part of an address: [A-Za-z0-9._%+-].
constexpr ByteSet kLocalPart = [] {
  ByteSet set = byteSet(kAlnum);
  for (char c : std::string_view("._%+-"))
    set[static_cast<unsigned char>(c)] = true;
  return set;
}();
// The domain of an address: [A-Za-z0-9.-].
constexpr ByteSet kDomain = [] {
  ByteSet set = byteSet(kAlnum);
  set['.'] = set['-'] = true;
  return set;
}();
// The base64url alphabet: [A-Za-z0-9_-].
constexpr ByteSet kBase64Url = [] {
  ByteSet set = byteSet(kAlnum);
  set['_'] = set['-'] = true;
  return set;
}();
// The ASCII members of [\s:="'], and every byte of a non-ASCII character.
constexpr ByteSet kSeparatorOrNonAscii = [] {
  ByteSet set = byteSet("\t\n\v\f\r :=\"'");
  for (std::size_t c = 0x80; c < set.size(); ++c)
    set[c] = true;
  return set;
}();

bool isIn(const ByteSet& set, char c) {
  return set[static_cast<unsigned char>(c)];
}

// The engine's own caps on backtracking, as it was built.
struct EngineLimits {
  std::uint32_t match = 10'000'000, depth = 10'000'000;
  EngineLimits() {
    pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &match);
    pcre2_config(PCRE2_CONFIG_DEPTHLIMIT, &depth);
  }
};

// Scratch for the engine: each thread keeps one, since making it costs two allocations.
struct MatchScratch {
  pcre2_match_data* data = pcre2_match_data_create(2, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);

  MatchScratch() = default;
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
  ~MatchScratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
};

// Records may still be logged after a thread's own objects are gone (the main thread's go before
// static destructors run), so the thread's scratch says when it has been destroyed.
thread_local bool threadScratchGone = false;  // trivially destructible: readable to the end
struct ThreadScratch : MatchScratch {
  ~ThreadScratch() { threadScratchGone = true; }
};

struct Match {
  explicit Match(int matchStatus) : status(matchStatus) {}

  int status;  // > 0 matched, PCRE2_ERROR_NOMATCH, or another PCRE2_ERROR_ (engine gave up)
  std::size_t begin = 0, end = 0;
  std::string_view group1;

  bool matched() const { return status > 0; }
  bool failed() const { return status <= 0 && status != PCRE2_ERROR_NOMATCH; }
};

class Pattern {
 public:
  Pattern(const char* pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          options | PCRE2_UTF | PCRE2_UCP, &error, &errorOffset, nullptr);
    // Without JIT (not built in, or no executable memory) the interpreter gives the same answers.
    jit_ = code_ != nullptr && pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // One search of `text` from `offset`, which must lie on a character boundary of valid UTF-8.
  Match match(std::string_view text, std::size_t offset) const {
    if (threadScratchGone) {
      MatchScratch scratch;
      return match(text, offset, scratch);
    }
    thread_local ThreadScratch scratch;
    return match(text, offset, scratch);
  }

 private:
  Match match(std::string_view text, std::size_t offset, MatchScratch& scratch) const {
    if (code_ == nullptr || scratch.data == nullptr || scratch.context == nullptr)
      return Match(PCRE2_ERROR_NOMEMORY);
    // The engine counts backtracking steps, and even a linear attempt takes about one step per
    // character it gives back: a key word and ten million spaces would exhaust the default cap.
    // So the cap grows with the subject. Every attempt here is linear, so it is never reached.
    static const EngineLimits defaults;
    std::uint32_t matchLimit = matchLimitForTesting.load(std::memory_order_relaxed);
    std::uint32_t depthLimit = matchLimit;
    if (matchLimit == 0) {
      const std::uint64_t scaled = defaults.match + 4 * std::uint64_t{text.size() - offset};
      matchLimit = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, UINT32_MAX));
      depthLimit = defaults.depth;
    }
    pcre2_set_match_limit(scratch.context, matchLimit);
    pcre2_set_depth_limit(scratch.context, depthLimit);
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The text has been made valid UTF-8 already; checking it again on every call would make a
    // line with many candidates quadratic.
    const int status = jit_ ? pcre2_jit_match(code_, subject, text.size(), offset, 0, scratch.data,
                                              scratch.context)
                            : pcre2_match(code_, subject, text.size(), offset, PCRE2_NO_UTF_CHECK,
                                          scratch.data, scratch.context);
    Match result(status);
    if (status > 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data);
      result.begin = ovector[0];
      result.end = ovector[1];
      if (status > 1 && ovector[2] != PCRE2_UNSET)
        result.group1 = text.substr(ovector[2], ovector[3] - ovector[2]);
    }
    return result;
  }

  // Never freed: the patterns live as long as the process.
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// Each pattern is compiled on its first use, once, even when several threads log at that moment.
// Leaked on purpose, so that records logged while static objects are torn down still work.
const Pattern& emailPattern() {
  static const Pattern* pattern = new Pattern(kEmailPattern, PCRE2_ANCHORED);
  return *pattern;
}
const Pattern& tokenPattern() {
  static const Pattern* pattern = new Pattern(kTokenPattern, PCRE2_ANCHORED);
  return *pattern;
}
const Pattern& secretPattern() {
  static const Pattern* pattern = new Pattern(kSecretPattern, 0);
  return *pattern;
}

// Builds the result of one step. Nothing is copied until the first replacement, so a step that
// finds nothing costs no allocation.
class Rewriter {
 public:
  explicit Rewriter(std::string& text) : text_(text) {}

  void replace(std::size_t begin, std::size_t end, std::string_view first,
               std::string_view second = {}) {
    if (!started_) {
      out_.reserve(text_.size() + 16);
      started_ = true;
    }
    out_.append(text_, copied_, begin - copied_);
    out_.append(first);
    out_.append(second);
    copied_ = end;
  }

  // After the engine gave up at `begin`, where the next match would have ended and thus where
  // the one after it could start is unknown: nothing from there on can be shown.
  void withholdFrom(std::size_t begin) { replace(begin, text_.size(), kRedactWithheld); }

  void finish() {
    if (!started_)
      return;
    out_.append(text_, copied_);
    text_.swap(out_);
  }

 private:
  std::string& text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool started_ = false;
};

std::size_t findFrom(std::string_view text, std::size_t from, std::string_view needle) {
  if (from >= text.size())
    return std::string_view::npos;
  const void* found = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return found == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// The same for a short, fixed needle, hunting for its rarest byte, needle[key], with memchr.
// memmem prepares its search anew on every call, for a needle that is fixed here.
std::size_t findShort(std::string_view text, std::size_t from, std::string_view needle,
                      std::size_t key) {
  if (from + needle.size() > text.size())
    return std::string_view::npos;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin + from + key; p < end;) {
    p = static_cast<const char*>(memchr(p, needle[key], static_cast<std::size_t>(end - p)));
    if (p == nullptr)
      break;
    const char* start = p - key;
    if (static_cast<std::size_t>(end - start) >= needle.size() &&
        memcmp(start, needle.data(), needle.size()) == 0)
      return static_cast<std::size_t>(start - begin);
    ++p;
  }
  return std::string_view::npos;
}

std::size_t runEnd(std::string_view text, std::size_t from, const ByteSet& set) {
  while (from < text.size() && isIn(set, text[from]))
    ++from;
  return from;
}

// Every match holds exactly one "@", and its local part is the whole run of local-part
// characters that ends at that "@", cut at the point where the previous match ended: the run
// cannot end earlier, since only "@" may follow it. What follows the "@" does not depend on where
// the run began, so all starts inside one run succeed or fail together, and one anchored attempt
// at the run's first character stands for all of them.
//
// The engine is shown the text only up to the end of the domain characters after the "@", which
// no match can pass. Shown the whole text, it would scan the rest of it for the "." that every
// match needs on each attempt, and a text made of "a@" repeated would be quadratic again.
void maskEmails(std::string& text) {
  std::size_t at = text.find('@');
  if (at == std::string::npos)
    return;
  Rewriter rewriter(text);
  std::size_t resume = 0;  // where the previous match ended
  for (; at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t start = at;
    while (start > resume && isIn(kLocalPart, text[start - 1]))
      --start;
    if (start == at)
      continue;
    const std::size_t domainEnd = runEnd(text, at + 1, kDomain);
    const Match match = emailPattern().match(std::string_view(text).substr(0, domainEnd), start);
    if (match.failed()) {
      rewriter.withholdFrom(start);
      break;
    }
    if (match.matched()) {
      rewriter.replace(start, match.end, kEmailMarker);
      resume = match.end;
      at = match.end - 1;  // the domain holds no "@"
    }
  }
  rewriter.finish();
}

// Each part of a token is a whole base64url run: the run stops only at a character outside the
// alphabet, and only "." may come next. An attempt at an "eyJ" thus depends only on the length
// left in its run and on the runs that follow; when it fails, every later "eyJ" of the same run,
// with less left, fails too, and the search can go on after the run. As with addresses, the
// engine sees the text only as far as a match could reach: three runs joined by dots.
void maskTokens(std::string& text) {
  constexpr std::string_view kStart = "eyJ";  // "J" is the rarest of its letters in prose
  std::size_t candidate = findShort(text, 0, kStart, 2);
  if (candidate == std::string_view::npos)
    return;
  Rewriter rewriter(text);
  while (candidate != std::string_view::npos) {
    const std::size_t firstEnd = runEnd(text, candidate + kStart.size(), kBase64Url);
    std::size_t reach = firstEnd;
    for (int part = 1; part < 3 && reach < text.size() && text[reach] == '.'; ++part)
      reach = runEnd(text, reach + 1, kBase64Url);
    const Match match = tokenPattern().match(std::string_view(text).substr(0, reach), candidate);
    if (match.failed()) {
      rewriter.withholdFrom(candidate);
      break;
    }
    std::size_t next = firstEnd;
    if (match.matched()) {
      rewriter.replace(candidate, match.end, kTokenMarker);
      next = match.end;
    }
    candidate = findShort(text, next, kStart, 2);
  }
  rewriter.finish();
}

// Whether `word`, in any ASCII case, ends just before text[end], its last letter known to match.
// Compared from the back, where a near miss usually shows first. Folding with | 0x20 lets a few
// non-letters pass for "_" or "-"; the engine sorts those out.
bool endsWithWord(std::string_view text, std::size_t end, std::string_view word) {
  if (end < word.size())
    return false;
  const char* const before = text.data() + end - word.size();
  for (std::size_t k = word.size() - 1; k-- > 0;) {
    if (before[k] != word[k] && (before[k] | 0x20) != word[k])
      return false;
  }
  return true;
}

// Whether one of the key words, in any ASCII case, ends just before text[end].
bool keyWordEndsAt(std::string_view text, std::size_t end) {
  if (end == 0)
    return false;
  // Only an ASCII letter folds to a lower-case one under | 0x20.
  switch (text[end - 1] | 0x20) {
    case 'r':
      return endsWithWord(text, end, "bearer");
    case 'n':
      return endsWithWord(text, end, "token");
    case 'y':
      return endsWithWord(text, end, "apikey") || endsWithWord(text, end, "api_key") ||
             endsWithWord(text, end, "api-key");
    case 'd':
      return endsWithWord(text, end, "password");
    case 't':
      return endsWithWord(text, end, "secret");
    case 'l':
      return endsWithWord(text, end, "credential");
    default:
      return false;
  }
}

// Whether the secret pattern can match at all, decided without the engine. In ASCII text the
// engine's case folding is ASCII's, and a match needs one of the key words directly followed by
// one of the separators. Other text is left to the engine.
bool mayHoldSecret(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!isIn(kSeparatorOrNonAscii, c))
      continue;
    if (static_cast<unsigned char>(c) >= 0x80 || keyWordEndsAt(text, i))
      return true;
  }
  return false;
}

void maskSecrets(std::string& text) {
  if (!mayHoldSecret(text))
    return;
  Rewriter rewriter(text);
  std::size_t from = 0;
  while (from < text.size()) {
    const Match match = secretPattern().match(text, from);
    if (match.failed()) {
      rewriter.withholdFrom(from);
      break;
    }
    if (!match.matched())
      break;
    rewriter.replace(match.begin, match.end, match.group1, kSecretMarker);
    from = match.end;
  }
  rewriter.finish();
}

// What the two home-folder rules look for, taken from the home folder's path.
//  - "/Users/" + the last component of the path + "/" becomes "/Users/<user>/", wherever the home
//    folder really lies; a path that ends in "/" has no last component and no such rule.
//  - The home folder itself + "/" becomes its parent + "<user>/": "/home/alice/" gives
//    "/home/<user>/". Trailing "/" do not count; a path that is not absolute, or the root, has no
//    such rule.
struct HomeRules {
  std::string_view account;
  std::string_view home;

  explicit HomeRules(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    account = slash == std::string_view::npos ? path : path.substr(slash + 1);
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    if (!path.empty() && path.front() == '/')
      home = path;
  }

  // Whether one of the rules' texts starts at text[at], a "/". Paths have many of them, so the
  // byte after it rules out most before anything is compared.
  bool matchAt(std::string_view text, std::size_t at) const {
    if (at + 1 >= text.size())
      return false;
    const char next = text[at + 1];
    if (next != 'U' && (home.size() < 2 || next != home[1]))
      return false;
    const std::string_view rest = text.substr(at);
    const auto followedBySlash = [&rest](std::size_t prefix, std::string_view name) {
      return rest.size() > prefix + name.size() && rest.compare(prefix, name.size(), name) == 0 &&
             rest[prefix + name.size()] == '/';
    };
    if (!account.empty() && rest.starts_with(kHomePrefix) &&
        followedBySlash(kHomePrefix.size(), account)) {
      return true;
    }
    return !home.empty() && followedBySlash(0, home);
  }
};

void replaceAll(std::string& text, const std::string& needle, std::string_view replacement) {
  std::size_t found = findFrom(text, 0, needle);
  if (found == std::string_view::npos)
    return;
  Rewriter rewriter(text);
  while (found != std::string_view::npos) {
    rewriter.replace(found, found + needle.size(), replacement);
    found = findFrom(text, found + needle.size(), needle);
  }
  rewriter.finish();
}

// The text has been repaired, so the home folder is compared in its repaired form too.
void maskHomeFolder(std::string& text, const HomeRules& rules) {
  if (text.find('/') == std::string::npos)
    return;
  if (!rules.account.empty()) {
    replaceAll(text, std::string(kHomePrefix) + platform::makeValidUtf8(rules.account) + "/",
               kHomeReplacement);
  }
  if (!rules.home.empty()) {
    const std::string home = platform::makeValidUtf8(rules.home);
    replaceAll(text, home + "/", home.substr(0, home.rfind('/') + 1) + std::string(kUserMarker));
  }
}

// Whether a rule may change a text because of what lies at text[at]: "@" or a non-ASCII byte,
// the "J" of "eyJ", the "/" that starts a home-folder rule's text, or a separator right after a
// key word. Those are the first things each rule's own test looks for.
bool mayChangeAt(std::string_view text, std::size_t at, const HomeRules& home) {
  const char c = text[at];
  if (c == '@' || static_cast<unsigned char>(c) >= 0x80)
    return true;
  if (c == 'J')
    return at >= 2 && text[at - 2] == 'e' && text[at - 1] == 'y';
  if (c == '/')
    return home.matchAt(text, at);
  return isIn(kSeparatorOrNonAscii, c) && keyWordEndsAt(text, at);
}

// The bytes at which mayChangeAt() can answer yes.
constexpr ByteSet kMayChange = [] {
  ByteSet set = kSeparatorOrNonAscii;
  set['@'] = set['J'] = set['/'] = true;
  return set;
}();

std::size_t scanFrom(std::string_view text, std::size_t from, const HomeRules& home) {
  for (; from < text.size(); ++from) {
    if (isIn(kMayChange, text[from]) && mayChangeAt(text, from, home))
      break;
  }
  return from;
}

// Whether no rule can change `text`, decided in one pass and without the engine: ASCII (hence
// valid UTF-8) with no "@", no "eyJ", no text of a home-folder rule and no key word directly
// before a separator. A text without them goes through every rule unchanged. Most log lines are
// such texts.
bool leavesUnchanged(std::string_view text, const HomeRules& home) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a lane is marked when its byte is one at which mayChangeAt() can
  // answer yes, or one of a few more that cost nothing to take along ("!", "#", "$", "%", "&" and
  // control characters), and the exact test runs only there. A typical line has a mark at each
  // space.
  if (size >= 16) {
    const char* const data = text.data();
    // Signed bytes: below "(" lie the ASCII separators and, being negative, the non-ASCII bytes.
    const __m128i belowParenthesis = _mm_set1_epi8('('), colon = _mm_set1_epi8(':'),
                  equals = _mm_set1_epi8('='), at = _mm_set1_epi8('@'), j = _mm_set1_epi8('J'),
                  slash = _mm_set1_epi8('/'), users = _mm_set1_epi8('U'),
                  homeSecond = _mm_set1_epi8(home.home.size() >= 2 ? home.home[1] : 'U'),
                  lastLane = _mm_set_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (std::size_t chunk = 0;; chunk += 16) {
      // The last chunk ends with the text and may go over bytes already looked at, which does
      // not change their answer.
      chunk = std::min(chunk, size - 16);
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + chunk));
      // A "/" only where the byte after it can start "Users/" or the rest of the home folder;
      // paths have many others. The byte after the last lane lies in the next chunk.
      const __m128i next = _mm_srli_si128(c, 1);
      const __m128i homeSlash = _mm_and_si128(
          _mm_cmpeq_epi8(c, slash),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, users), _mm_cmpeq_epi8(next, homeSecond)),
                       lastLane));
      const __m128i marks =
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(c, belowParenthesis), _mm_cmpeq_epi8(c, colon)),
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, equals), _mm_cmpeq_epi8(c, at)),
                                    _mm_or_si128(_mm_cmpeq_epi8(c, j), homeSlash)));
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(marks)); mask != 0;
           mask &= mask - 1) {
        if (mayChangeAt(text, chunk + static_cast<std::size_t>(__builtin_ctz(mask)), home))
          return false;
      }
      if (chunk + 16 == size)
        return true;
    }
  }
#endif
  return scanFrom(text, 0, home) == size;
}

// The whole of redact(), appended to `out`.
void appendMasked(std::string& out, std::string_view text, const HomeRules& home) {
  std::string result = platform::makeValidUtf8(text);
  maskEmails(result);
  maskTokens(result);
  maskSecrets(result);
  maskHomeFolder(result, home);
  if (out.empty())
    out.swap(result);
  else
    out += result;
}

}  // namespace

std::string redact(std::string_view text, std::string_view homeFolder) {
  std::string result;
  redactAppend(result, text, homeFolder);
  return result;
}

void redactAppend(std::string& out, std::string_view text, std::string_view homeFolder) {
  const HomeRules home(homeFolder);
  if (leavesUnchanged(text, home))
    out.append(text);
  else
    appendMasked(out, text, home);
}

std::string_view redact(std::string_view text, std::string_view homeFolder, std::string& storage) {
  const HomeRules home(homeFolder);
  if (leavesUnchanged(text, home))
    return text;
  storage.clear();
  appendMasked(storage, text, home);
  return storage;
}

bool redactReadsHomeFolder(std::string_view text) {
  // Both home-folder rules look for a text that starts with "/".
  return text.find('/') != std::string_view::npos;
}

void setRedactMatchLimitForTesting(std::uint32_t limit) {
  matchLimitForTesting.store(limit, std::memory_order_relaxed);
}

}  // namespace tessary::log
