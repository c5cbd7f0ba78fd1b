// The port must agree with the estimator it was ported from. The package
// ships no test data, so its own built estimator runs under node over a few
// hundred passwords (fixed ones and generated mixtures of words, names,
// substitutions, keyboard runs, dates, years, repeats and sequences) and
// every score, guess count and warning is compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/password_strength.hpp"
#include "tamsu/testing/temp_dir.hpp"

extern char** environ;

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fixed_passwords() {
  return {"",
          "a",
          "password",
          "Password",
          "PASSWORD",
          "PassWord",
          "drowssap",
          "p@ssw0rd",
          "P4$$w0rd",
          "correcthorsebatterystaple",
          "Correct Horse Battery Staple",
          "qwerty",
          "1q2w3e4r",
          "zxcvbnm,./",
          "qazwsxedc",
          "QWErty",
          "!@#$%^&*()",
          "aoeuidhtns",
          "147852369",
          "7894561230",
          "1236987",
          "aaaaaa",
          "abcabcabc",
          "aabaabaabaab",
          "hunter2hunter2",
          "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
          "abcdefg",
          "zyxwvu",
          "9753",
          "ACEGIK",
          "αβγδεζη",
          "2019",
          "1987",
          "iloveyou1987",
          "12/25/1991",
          "1991-12-25",
          "19911225",
          "111504",
          "2015_06_04",
          "1 1 91",
          "02.03.2004x",
          "jennifer",
          "smith",
          "john smith",
          "Tr0ub4dour&3",
          "tr0ub4dour",
          "l33tsp34k",
          "4ppl3s4nd0r4ng3s",
          "ﬀﬃİstanbul",
          "ßtraße",
          "ΣΙΣΥΦΟΣ",
          "😀😀😀😀",
          "パスワード",
          "ünïcödé wörds here",
          "line\nbreak\nline\nbreak",
          "x\u2028y\u2028x\u2028y",
          "tab\tseparated 2\t3\t1999",
          "rWibMFACxAUGZmxhVncy",
          "Ba9ZyWABu99[BK#6MBgbH88Tofv)vs$w",
          "d8gk4lk 5hs8kd 9hsgb3 hs93ks",
          "the quick brown fox jumps over the lazy dog",
          "a very long passphrase nobody will guess xyz"};
}

// Mixtures that exercise every matcher and the search between them.
std::vector<std::string> generated_passwords() {
  const std::vector<std::string> pieces = {
      "password", "monkey",     "dragon",     "love",    "sunshine", "master",  "shadow",
      "letmein",  "house",      "river",      "battery", "staple",   "correct", "orange",
      "mountain", "winter",     "michael",    "jessica", "thomas",   "garcia",  "nguyen",
      "anderson", "matrix",     "simpsons",   "qwerty",  "asdfgh",   "zxcv",    "1qaz",
      "2wsx",     "poiuy",      "789",        "456",     "aaa",      "ababab",  "xyzxyz",
      "abcd",     "4321",       "13579",      "ZYX",     "1987",     "2004",    "2013",
      "1/1/91",   "12-12-2012", "31.12.1999", "0101",    "190812",   "!",       "@",
      "#",        "$",          "%",          "&",       "_",        ".",       " ",
      "é",        "ß",          "Σ",          "😀",       "ü",        "42",      "7",
      "007"};
  std::mt19937 random(20240611);
  std::vector<std::string> out;
  for (int n = 0; n < 300; ++n) {
    int count = 1 + static_cast<int>(random() % 5);
    std::string password;
    for (int k = 0; k < count; ++k) {
      std::string piece = pieces[random() % pieces.size()];
      switch (random() % 6) {
        case 0:  // capitalised
          if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z')
            piece[0] = static_cast<char>(piece[0] - 32);
          break;
        case 1:  // l33t
          for (char& c : piece) {
            if (c == 'a') c = '4';
            if (c == 'e') c = '3';
            if (c == 'o') c = '0';
            if (c == 's') c = '$';
            if (c == 'i') c = '!';
          }
          break;
        case 2:  // reversed (ASCII pieces only, so UTF-8 stays valid)
          if (std::all_of(piece.begin(), piece.end(), [](char c) { return c > 0; })) {
            std::reverse(piece.begin(), piece.end());
          }
          break;
        case 3:  // upper case
          for (char& c : piece) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
          }
          break;
        default:
          break;
      }
      password += piece;
    }
    out.push_back(std::move(password));
  }
  return out;
}

// Pastes far longer than any password, as a passphrase box may receive:
// words between runs of random characters, so the search weighs matches
// against brute-force runs of every length, beyond the length where a
// brute-force estimate saturates (309 characters) too.
std::vector<std::string> long_pastes() {
  // No l33t characters: with them the package takes minutes on such lengths.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz .,-";
  const std::vector<std::string> words = {"password", "sunshine", "dragon", "1987",       "qwerty",
                                          "correct",  "jessica",  "abcdef", "12/25/1991", "zzzz"};
  std::mt19937 random(77);
  std::vector<std::string> out;
  constexpr std::size_t kLengths[] = {120, 330};
  for (std::size_t length : kLengths) {
    for (int variant = 0; variant < 3; ++variant) {
      std::string paste;
      while (paste.size() < length) {
        // Variant 0: random characters only; 1: a word now and then; 2:
        // long random stretches between words.
        const unsigned every = variant == 0 ? 0 : variant == 1 ? 8 : 400;
        if (every != 0 && random() % every == 0) {
          paste += words[random() % words.size()];
        } else {
          paste += alphabet[random() % alphabet.size()];
        }
      }
      out.push_back(std::move(paste));
    }
  }
  return out;
}

struct Expected {
  int score = 0;
  double guesses_log10 = 0;
  std::string warning;
};

std::vector<Expected> run_node(const std::vector<std::string>& passwords, const fs::path& dir) {
  json::JsonValue::List list;
  for (const auto& p : passwords) list.emplace_back(p);
  {
    std::ofstream input(dir / "passwords.json", std::ios::binary);
    input << json::write_json_compact(json::JsonValue(std::move(list)));
  }
  {
    std::ofstream script(dir / "run.js");
    script << "const zxcvbn = require(process.argv[2]);\n"
              "const fs = require('fs');\n"
              "const passwords = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));\n"
              "const lines = passwords.map((p) => { const r = zxcvbn(p);\n"
              "  return r.score + '\\t' + r.guesses_log10 + '\\t' + r.feedback.warning; });\n"
              "fs.writeFileSync(process.argv[4], lines.join('\\n') + '\\n');\n";
  }
  std::string node = TAMSU_NODE;
  std::string script = (dir / "run.js").string();
  std::string dist = TAMSU_ZXCVBN_DIST;
  std::string input = (dir / "passwords.json").string();
  std::string output = (dir / "out.txt").string();
  std::vector<char*> argv = {node.data(),  script.data(), dist.data(),
                             input.data(), output.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, node.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

  std::vector<Expected> out;
  std::ifstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Expected e;
    std::string score;
    std::string log10;
    std::getline(fields, score, '\t');
    std::getline(fields, log10, '\t');
    std::getline(fields, e.warning);
    e.score = std::stoi(score);
    e.guesses_log10 = std::stod(log10);
    out.push_back(std::move(e));
  }
  return out;
}

// Node and the package are part of the set-up (scripts/setup.sh): without
// them the comparison fails rather than passing unseen.
TEST(PasswordStrengthAgainstPackage, ScoresGuessesAndWarningsAgree) {
  const std::string node = TAMSU_NODE;
  ASSERT_FALSE(node.empty() || node.ends_with("NOTFOUND") || !fs::exists(node))
      << "node is missing: run scripts/setup.sh";
  ASSERT_TRUE(fs::exists(TAMSU_ZXCVBN_DIST))
      << "the zxcvbn package is missing: run scripts/setup.sh";
  tamsu::testing::TempDir dir("tamsu-zxcvbn");

  std::vector<std::string> passwords = fixed_passwords();
  for (auto& p : generated_passwords()) passwords.push_back(std::move(p));
  for (auto& p : long_pastes()) passwords.push_back(std::move(p));
  std::vector<Expected> expected = run_node(passwords, dir.path());
  ASSERT_EQ(expected.size(), passwords.size()) << "node did not run the package";

  for (std::size_t k = 0; k < passwords.size(); ++k) {
    const std::string& p = passwords[k];
    PasswordStrength got = estimate_password_strength(p);
    EXPECT_EQ(got.score, expected[k].score) << p;
    double tolerance = std::max(1e-9 * std::abs(expected[k].guesses_log10), 1e-12);
    EXPECT_NEAR(got.guesses_log10, expected[k].guesses_log10, tolerance) << p;
    // The package's warnings end without the full stop that ours carry.
    std::string ours(strength_warning_text(got.warning));
    std::string theirs = expected[k].warning.empty() ? "" : expected[k].warning + ".";
    EXPECT_EQ(ours, theirs) << p;
  }
}

}  // namespace
}  // namespace tamsu::sealfile
