// A generated boot menu read the way iPXE reads it, for tests that feed it
// hostile names: lines end at LF only, a line whose first word begins with
// ":" is a label, `goto` takes the first matching label, and a command ends
// at a word "||", "&&" or ";". A menu that someone else's text got into shows
// a second label of the same name, a jump to a label that is not there, or
// lines in a block that the recipe did not write.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace menu_check {

struct MenuShape {
  std::vector<std::string> labels;   // every label, in order, duplicates kept
  std::vector<std::string> choices;  // the choice of every `item` that is no gap, in order
  std::vector<std::string> targets;  // every `goto` target and the `choose` default
  std::string default_choice;
  std::map<std::string, std::vector<std::string>> blocks;  // label -> its lines up to the next label
};

inline std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline MenuShape menu_shape(const std::string& menu) {
  MenuShape m;
  std::string current;
  size_t start = 0;
  while (start < menu.size()) {
    size_t end = menu.find('\n', start);
    if (end == std::string::npos) end = menu.size();
    std::string line = menu.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // iPXE drops a CR before the LF
    const auto words = words_of(line);
    if (!words.empty() && words[0].front() == ':') {
      current = words[0].substr(1);
      m.labels.push_back(current);
      m.blocks[current];
      continue;
    }
    if (!current.empty()) m.blocks[current].push_back(line);
    // Commands of the line, split where iPXE splits them.
    std::vector<std::vector<std::string>> commands(1);
    for (const auto& w : words) {
      if (w.front() == '#') break;
      if (w == "||" || w == "&&" || w == ";")
        commands.emplace_back();
      else
        commands.back().push_back(w);
    }
    for (const auto& c : commands) {
      if (c.empty()) continue;
      if (c[0] == "goto" && c.size() > 1 && !c[1].starts_with("${")) m.targets.push_back(c[1]);
      if (c[0] == "choose")
        for (size_t i = 1; i + 1 < c.size(); ++i)
          if (c[i] == "--default") {
            m.default_choice = c[i + 1];
            m.targets.push_back(c[i + 1]);
          }
      if (c[0] == "item") {
        bool gap = false;
        size_t i = 1;
        for (; i < c.size() && c[i].front() == '-'; ++i) {
          gap = gap || c[i] == "--gap";
          if (c[i] == "--") {
            ++i;
            break;
          }
        }
        if (!gap && i < c.size()) m.choices.push_back(c[i]);
      }
    }
  }
  return m;
}

// Every label once, every choice once and with its label, every jump to a
// label that is there.
inline void expect_sound(const MenuShape& m) {
  std::set<std::string> labels;
  for (const auto& l : m.labels) EXPECT_TRUE(labels.insert(l).second) << "label :" << l << " twice";
  std::set<std::string> choices;
  for (const auto& c : m.choices) {
    EXPECT_TRUE(choices.insert(c).second) << "choice " << c << " twice";
    EXPECT_TRUE(labels.count(c)) << "choice " << c << " has no label";
  }
  for (const auto& t : m.targets) EXPECT_TRUE(labels.count(t)) << "jump to missing label " << t;
}

}  // namespace menu_check
