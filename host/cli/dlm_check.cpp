/*
 * Reads a module's .dlm description and compares it with the routines the host registered.
 * DlmPathFor derives the .dlm path from the module path, ReadDlm turns each FUNCTION or PROCEDURE
 * line into a RoutineInfo, and CompareWithDlm keys both lists by kind and name and reports each
 * mismatch as one text. ReadDlm has to fill the described list before CompareWithDlm is called.
 */
#include "dlm_check.h"

#include <fstream>
#include <map>
#include <sstream>

namespace khost {

std::string DlmPathFor(const std::string &modulePath) {
  std::string path = modulePath;
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // Only a dot after the last slash counts as a suffix, so "lib/x.so" gives "lib/x.dlm" while
  // "a.b/mod" gives "a.b/mod.dlm".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  return path + ".dlm";
}

bool ReadDlm(const std::string &path, std::vector<RoutineInfo> *routines, std::string *why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot open " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    // Lines that start with another word, or with none, are skipped without error, but number
    // still counts them so messages name the file's real line.
    if (kind != "FUNCTION" && kind != "PROCEDURE") continue;
    RoutineInfo r;
    r.isFunction = kind == "FUNCTION";
    std::string flag;
    // Name, minimum and maximum must all parse; a missing or non-numeric count fails the whole
    // read, with the routines read so far already pushed.
    if (!(words >> r.name >> r.minArgs >> r.maxArgs)) {
      *why = path + ":" + std::to_string(number) + ": malformed routine line";
      return false;
    }
    // A fourth word other than KEYWORDS sets keywords false; with no fourth word it keeps
    // RoutineInfo's default.
    if (words >> flag) r.keywords = flag == "KEYWORDS";
    routines->push_back(r);
  }
  return true;
}

std::vector<std::string> CompareWithDlm(const std::vector<RoutineInfo> &registered,
                                        const std::vector<RoutineInfo> &described) {
  auto key = [](const RoutineInfo &r) {
    return (r.isFunction ? "FUNCTION " : "PROCEDURE ") + r.name;
  };
  auto text = [&](const RoutineInfo &r) {
    return key(r) + " " + std::to_string(r.minArgs) + " " + std::to_string(r.maxArgs) +
           (r.keywords ? " KEYWORDS" : "");
  };
  std::map<std::string, RoutineInfo> inDlm, inHost;
  for (auto &r : described) inDlm[key(r)] = r;
  // Only routines marked addedAtLoad take part; for two routines with the same kind and name, the
  // later one replaces the earlier in the map.
  for (auto &r : registered)
    if (r.addedAtLoad) inHost[key(r)] = r;
  std::vector<std::string> problems;
  for (auto &[k, r] : inHost) {
    auto it = inDlm.find(k);
    if (it == inDlm.end())
      problems.push_back("registered but not in the .dlm: " + text(r));
    else if (text(it->second) != text(r))
      problems.push_back("registered as '" + text(r) + "', described as '" + text(it->second) +
                         "'");
  }
  for (auto &[k, r] : inDlm)
    if (!inHost.count(k)) problems.push_back("in the .dlm but not registered: " + text(r));
  return problems;
}

}  // namespace khost
