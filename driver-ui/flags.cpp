#include "driver-ui/flags.h"

#include <string_view>

#include "libs/ini/ini.h"

namespace qor::ui {

namespace {

enum class Kind { kBool, kInt, kString };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
};

// In name order, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"config", Kind::kString, "Nom du fichier de configuration"},
    {"fucp", Kind::kBool, "Forcer l'utilisation du chemin courant en tant que chemin de base"},
    {"headless", Kind::kBool, "Fonctionner sans fenetre (machine sans affichage)"},
    {"minimize", Kind::kBool, "Minimiser l'application une fois connecté"},
    {"ppid", Kind::kInt, "Pid du precedent process a attendre avant de demarrer"},
};

const FlagDef* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The command line's own boolean words, narrower than the configuration's.
bool ParseFlagBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Every flag shows its default, zero values included, so that the usage
// alone tells what running without flags means.
std::string DefaultText(const Flags& d, const FlagDef& f) {
  std::string_view name = f.name;
  if (name == "config") return ini::Quote(d.config);
  if (name == "fucp") return d.fucp ? "true" : "false";
  if (name == "headless") return d.headless ? "true" : "false";
  if (name == "minimize") return d.minimize ? "true" : "false";
  if (name == "ppid") return std::to_string(d.ppid);
  return {};
}

// Sets one flag; an error message on a bad value.
std::string Set(Flags& flags, const FlagDef& f, const std::string& value) {
  std::string_view name = f.name;
  switch (f.kind) {
    case Kind::kBool: {
      bool v = false;
      if (!ParseFlagBool(value, v)) {
        return "invalid boolean value " + ini::Quote(value) + " for -" + f.name + ": parse error";
      }
      (name == "fucp" ? flags.fucp : name == "headless" ? flags.headless : flags.minimize) = v;
      return {};
    }
    case Kind::kInt: {
      auto [v, err] = ini::ParseInt(value);
      if (err) {
        const bool range = err.Text().ends_with("value out of range");
        return "invalid value " + ini::Quote(value) + " for flag -" + f.name + ": " +
               (range ? "value out of range" : "parse error");
      }
      flags.ppid = v;
      return {};
    }
    case Kind::kString:
      flags.config = value;
      return {};
  }
  return {};
}

}  // namespace

std::string Usage() {
  const Flags defaults;
  std::string out = "Usage of qor-driver-ui:\n";
  for (const auto& f : kFlags) {
    std::string line = std::string("  -") + f.name;
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kString) line += " string";
    line += "\n    \t";
    line += f.help;
    if (std::string def = DefaultText(defaults, f); !def.empty()) line += " (default " + def + ")";
    out += line + "\n";
  }
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  auto fail = [&](const std::string& problem) {
    r.status = FlagParse::kError;
    r.output = problem + "\n" + Usage();
    return r;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const FlagDef* f = Find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        r.status = FlagParse::kHelp;
        r.output = Usage();
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::kBool) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (std::string problem = Set(r.flags, *f, value); !problem.empty()) return fail(problem);
  }
  r.flags.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace qor::ui
