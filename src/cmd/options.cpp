/*
 * Turns the argument list into an options record, checks that the named paths exist, and builds
 * the help and version texts. Parsing first settles the command from the leading word, then
 * separates option words from paths, so options may follow paths, and lets the flag set fill the
 * record. CheckCommand runs on the finished record and also needs the original arguments to quote
 * a mistyped word as it was typed.
 */
#include "cmd/options.h"

#include "base/posix_io.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/escape.h"
#include "base/flags.h"
#include "base/strings.h"
#include "base/version.h"

namespace verimo::cmd {
namespace {

// The empty entry names no command; IsCommand skips it, so an empty first argument is not taken
// for one.
constexpr std::array<std::string_view, 10> kCommands = {
    "show", "seal", "verify", "watch", "install", "uninstall", "quit", "help", "version", ""};

bool IsCommand(const std::string& word) {
  for (auto c : kCommands)
    if (!c.empty() && c == word) return true;
  return false;
}

// System error texts start with a capital, but here they follow a path and a colon. The cast is
// needed because tolower is undefined for negative char values.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A single dash with more than one character after it, as in "-draft", is taken as a path, and so
// is a lone "-".
bool IsOptionWord(const std::string& a) {
  return base::HasPrefix(a, "--") || (a.size() == 2 && a[0] == '-');
}

}  // namespace

// Only the last extension counts: "a.VERIMO" is a proof path, "a.verimo.txt" is not.
bool IsProofPath(const std::string& path) {
  std::string base = base::BaseName(path);
  auto dot = base.rfind('.');
  return dot != std::string::npos && base::EqualFoldAscii(std::string_view(base).substr(dot), ".verimo");
}

base::Result<Options> parse(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> rest = args;
  // When the first argument starts with a dash, or there is none, the command stays "show".
  if (!rest.empty() && !base::HasPrefix(rest[0], "-")) {
    std::string word = base::AsciiLower(rest[0]);
    if (IsCommand(word)) {
      o.cmd = word;
      rest.erase(rest.begin());
    } else {
      // The word stays in the list, unlike a command word, so it is collected below as a path.
      o.cmd = IsProofPath(rest[0]) ? "verify" : "seal";
      o.guessed = true;
    }
  }

  std::vector<std::string> words, paths;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--") {
      // Everything after it is a path, even "--help": a script passing
      // `-- *` must never have a file name read as an option.
      words.push_back(a);
      paths.insert(paths.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
      break;
    }
    if (!IsOptionWord(a)) {
      paths.push_back(a);
      continue;
    }
    words.push_back(a);
    // These take the next argument as their value, whatever it looks like.
    if ((a == "--label" || a == "--prev" || a == "--wait" || a == "--evidence") && i + 1 < rest.size()) words.push_back(rest[++i]);
  }

  bool version = false, help = false;
  base::FlagSet fs;
  fs.Bool("each", &o.each);
  fs.Bool("package", &o.pkg);
  fs.String("label", &o.label);
  fs.String("prev", &o.prev);
  fs.Bool("cli", &o.cli);
  fs.Bool("json", &o.json);
  fs.Bool("background", &o.background);
  fs.Bool("quiet", &o.quiet);
  fs.Duration("wait", &o.wait);
  fs.String("evidence", &o.evidence);
  fs.Bool("version", &version);
  fs.Bool("help", &help);
  // The flag set sees only option words and their values, so a path cannot end its parsing early.
  if (auto st = fs.Parse(words); !st) return std::unexpected(st.error());

  // Both replace whatever command was given. Help is applied last and wins when both are present.
  if (version) o.cmd = "version";
  if (help) o.cmd = "help";
  // Paths are made absolute here because they may be handed to another process, whose working
  // directory can differ.
  for (const auto& p : paths) o.paths.push_back(base::AbsPath(p));
  if (!o.evidence.empty()) o.evidence = base::AbsPath(o.evidence);
  // From here on "watch" is just "show" in the background, so later code does not meet it as a
  // command.
  if (o.cmd == "watch") {
    o.cmd = "show";
    o.background = true;
  }
  return o;
}

std::optional<UsageProblem> CheckCommand(const Options& o, const std::vector<std::string>& args) {
  if (o.cmd != "seal" && o.cmd != "verify") return std::nullopt;
  // Gives an empty text when the path exists, else the reason. The call follows links, so a link
  // to nothing counts as missing.
  auto missing = [](const std::string& path) -> std::string {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    return errno == ENOENT || errno == ENOTDIR ? std::string("no such file or folder") : LowerFirst(std::strerror(errno));
  };
  // A word that looks like a file name ("a.txt", "./x") is a missing file;
  // a bare word is a mistyped command.
  if (o.guessed && !o.paths.empty() && !args.empty() && args[0].find_first_of("./") == std::string::npos) {
    // Only a word that names nothing is refused with code 2; an existing file called "notes" goes
    // on as a path.
    if (auto why = missing(o.paths[0]); !why.empty())
      return UsageProblem{2, "\u201C" + base::EscapeControl(args[0]) +
                                 "\u201D is neither a command nor an existing file (see " + std::string(kExeName) +
                                 " --help)"};
  }
  std::string first;
  size_t count = 0;
  for (const auto& p : o.paths) {
    auto why = missing(p);
    if (why.empty()) continue;
    // Only the first missing path is spelled out and the rest are counted. Three missing paths end
    // as the first one with its reason and "(and 2 more)". With no paths at all the count stays 0
    // and nothing is reported.
    if (count++ == 0) first = base::EscapeControl(p) + ": " + why;
  }
  if (count == 0) return std::nullopt;
  std::string what = o.cmd == "seal" ? "cannot seal " : "cannot verify ";
  if (count > 1) first += base::Sprintf(" (and %zu more)", count - 1);
  return UsageProblem{1, what + first};
}

std::string HelpText(std::string_view server) {
  // The description column stays where it is for a longer executable name:
  // the shorter name is padded so the columns keep their alignment.
  const std::string exe(kExeName);
  // The executable name must not exceed 10 characters, since the unsigned subtraction would wrap
  // around. A name of 6 gets 4 spaces.
  const std::string pad(10 - exe.size(), ' ');
  std::string h;
  // The server can come from the settings file, so control characters in it are escaped before
  // they reach a terminal.
  h += "Verimo " + std::string(kVersion) + " \xE2\x80\x93 proof of existence on Casper (" +
       base::EscapeControl(server) + ")\n";
  h += "\n";
  h += "  " + exe + "                       " + pad + "open Verimo\n";
  h += "  " + exe + " seal <files/folders>  " + pad + "seal (a folder becomes one package)\n";
  h += "       --each        seal every file of a folder separately\n";
  h += "       --package     seal several files as one package\n";
  h += "       --label \"\xE2\x80\xA6\"   public label (max. 120 characters)\n";
  h += "       --prev <hash> new version of an existing proof\n";
  h += "  " + exe + " verify <file|folder|.verimo>\n";
  h += "  " + exe + " watch --background    " + pad + "folder watch without window (autostart)\n";
  h += "  " + exe + " install | uninstall\n";
  h += "  " + exe + " --version\n";
  h += "  --cli prints the result instead of opening the window (--json for JSON, --wait 2m waits for anchoring)\n";
  h += "  verify --cli --evidence <folder> writes an evidence kit to check the seal without Verimo\n";
  return h;
}

std::string VersionLine() { return "Verimo " + std::string(kVersion) + "\n"; }

}  // namespace verimo::cmd
