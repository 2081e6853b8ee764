/*
 * Gathers the words a recogniser should spell right and joins as many as fit into one prompt.
 * Settings terms, the terms of the `ctx` blob and names picked from the show notes pass in that
 * order through add_word, which shares one `seen` set and one output list. The first spelling of a
 * word therefore wins, and earlier sources take the limited places. note_names works on its own
 * list: it cuts the text at white space, classes each word by its capitals and joins neighbouring
 * names into phrases.
 */
#include "asr/asr_context.h"

#include "library/lib.h"
#include "library/transcript.h"

#include <set>

namespace vernair {

namespace {

// Hot words beyond this add little and make the prompt long; the recogniser reads only
// the last part of a long prompt anyway.
constexpr size_t kMaxHotWords = 40;
// Lower than kMaxHotWords, so names from the notes alone cannot fill the whole list.
constexpr size_t kMaxNoteNames = 24;
// Counted in bytes, not characters: 600 bytes hold about 200 Chinese characters in UTF-8.
constexpr size_t kMaxPromptBytes = 600;
constexpr size_t kMaxWordBytes = 80;

// ASCII ranges only. Bytes of a multi-byte UTF-8 character match none of these three tests,
// whatever the locale.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Capitalised words that start phrases without being names.
const std::set<std::string>& stop_words() {
  // Matched with case, so "The" is found but "THE" is not and counts as an acronym.
  static const std::set<std::string> s = {
      "A",      "An",     "And",     "As",     "At",     "But",    "By",      "For",    "From",  "He",
      "Her",    "His",    "How",     "I",      "If",     "In",     "Is",      "It",     "Its",   "My",
      "Of",     "On",     "Or",      "Our",    "She",    "So",     "That",    "The",    "Their", "These",
      "They",   "This",   "Those",   "To",     "We",     "What",   "When",    "Where",  "Who",   "Why",
      "With",   "You",    "Your",    "Are",    "Was",    "Were",   "Be",      "Do",     "Not",   "All",
      "Episode", "Listen", "Subscribe", "Follow", "Join",  "Check", "Today",  "Also",   "Plus",  "More",
  };
  return s;
}

enum class Kind { Plain, Capitalised, Name };

// How a word looks: an acronym ("NASA", "GPT-4") or a word with a capital inside
// ("OpenAI", "iPhone") is a name wherever it stands; a capitalised word may be one.
Kind kind_of(const std::string& w) {
  if (w.size() < 2 || w.size() > kMaxWordBytes) return Kind::Plain;
  int upper = 0, lower = 0;
  bool inner_upper = false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (is_upper(c)) {
      ++upper;
      if (i > 0) inner_upper = true;
    } else if (is_lower(c)) {
      ++lower;
    } else if (!is_digit(c) && c != '-' && c != '.' && c != '\'' && c != '&') {
      // One accented letter is enough: "Beyoncé" comes out Plain and also breaks the run of names
      // around it.
      return Kind::Plain;  // other scripts or symbols: not judged here
    }
  }
  // "GPT-4" has three capitals and no small letter and ends here. "iPhone" needs the next test,
  // and "Tokyo" falls through to Capitalised.
  if (upper >= 2 && lower == 0) return Kind::Name;
  if (inner_upper && lower > 0 && (is_upper(w[0]) || is_lower(w[0]))) return Kind::Name;
  if (is_upper(w[0]) && upper == 1) return Kind::Capitalised;
  return Kind::Plain;
}

// Strips punctuation around a word; tells whether the word ended a sentence.
std::string bare_word(std::string_view token, bool& ends_sentence) {
  ends_sentence = false;
  size_t b = 0, e = token.size();
  auto edge = [](char c) {
    return c == '"' || c == '\'' || c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == ';' ||
           c == ':' || c == '.' || c == '!' || c == '?' || c == '*' || c == '_' || c == '-' || c == '/';
  };
  while (b < e && edge(token[b])) ++b;
  // Every stripped mark is looked at, so a closing quote does not hide the full stop in `Tokyo."`.
  // Marks inside a word stay, as in "Node.js".
  while (e > b && edge(token[e - 1])) {
    char c = token[e - 1];
    if (c == '.' || c == '!' || c == '?' || c == ':') ends_sentence = true;
    --e;
  }
  return std::string(token.substr(b, e - b));
}

void add_word(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& raw, size_t cap) {
  std::string w = trim(raw);
  // These checks come before the insert, so a refused word leaves no trace in `seen`.
  if (w.empty() || w.size() > kMaxWordBytes || out.size() >= cap) return;
  // The key is lower case while the list keeps the spelling that came first: after "OpenAI",
  // "openai" is dropped.
  if (!seen.insert(to_lower_unicode(w)).second) return;
  out.push_back(std::move(w));
}

// Splits a settings text at commas, semicolons, enumeration commas and line breaks.
std::vector<std::string> split_terms(const std::string& text) {
  // Empty pieces are kept ("a,,b" gives three); add_word drops them later.
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ',' || text[i] == ';' || text[i] == '\n' || text[i] == '\r') {
      flush();
      ++i;
      continue;
    }
    // "，" "、" "；"
    if (text.compare(i, 3, "\xEF\xBC\x8C") == 0 || text.compare(i, 3, "\xE3\x80\x81") == 0 ||
        text.compare(i, 3, "\xEF\xBC\x9B") == 0) {
      flush();
      i += 3;
      continue;
    }
    cur += text[i++];
  }
  flush();
  return out;
}

void add_setting_terms(std::vector<std::string>& out, std::set<std::string>& seen, const Json& terms) {
  if (terms.is_string()) {
    for (auto& t : split_terms(terms.get<std::string>())) add_word(out, seen, t, kMaxHotWords);
  } else if (terms.is_array()) {
    // Texts in a list are taken whole and not split at commas, unlike a single settings text.
    for (auto& t : terms) {
      if (t.is_string()) add_word(out, seen, t.get<std::string>(), kMaxHotWords);
      else if (t.is_object() && t.contains("src") && t["src"].is_string())
        add_word(out, seen, t["src"].get<std::string>(), kMaxHotWords);
    }
  }
}

}  // namespace

std::vector<std::string> note_names(const std::string& notes, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string text = plain_caption_text(notes);
  std::vector<std::string> run;
  bool run_at_start = false;
  auto close_run = [&] {
    // Leading stop words ("The", "With") are not part of a name.
    size_t first = 0;
    while (first < run.size() && stop_words().count(run[first])) ++first;
    if (first < run.size()) {
      bool single = run.size() - first == 1;
      bool lone_capital = single && kind_of(run[first]) == Kind::Capitalised;
      // A lone capitalised word that opens a sentence is just a sentence start.
      if (!(lone_capital && run_at_start && first == 0)) {
        std::string phrase;
        // A phrase takes at most three words: "New York Times Magazine" becomes "New York Times".
        for (size_t i = first; i < run.size() && i < first + 3; ++i) {
          if (!phrase.empty()) phrase += ' ';
          phrase += run[i];
        }
        add_word(out, seen, phrase, limit);
      }
    }
    run.clear();
  };

  bool sentence_start = true;
  size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    std::string_view token(text.data() + i, j - i);
    i = j;
    // White space at the end of the text leaves an empty token, and token.back() below needs at
    // least one character.
    if (token.empty()) continue;
    bool ends = false;
    // Links, mail addresses and handles are no names. They close the run, and the word after them
    // counts as a sentence start.
    bool link = token.find("://") != std::string_view::npos || token.rfind("www.", 0) == 0 ||
                token.find('@') != std::string_view::npos;
    std::string w = link ? std::string() : bare_word(token, ends);
    Kind k = w.empty() ? Kind::Plain : kind_of(w);
    if (k == Kind::Plain) {
      close_run();
    } else {
      if (run.empty()) run_at_start = sentence_start;
      run.push_back(w);
      // Punctuation after a word ends the name it belongs to.
      if (ends || token.back() == ',' || token.back() == ';' || token.back() == ')') close_run();
    }
    sentence_start = ends || link;
  }
  // A name that ends the text has no later word to close it.
  close_run();
  return out;
}

RecognitionContext build_recognition_context(const Episode& episode, const std::optional<Json>& settings,
                                             const std::optional<std::string>& ctx_blob) {
  RecognitionContext rc;
  // Shared by all three sources, so a note name already given in the settings takes no second
  // place.
  std::set<std::string> seen;
  bool use_notes = true;
  if (settings && settings->is_object()) {
    if (auto it = settings->find("terms"); it != settings->end()) add_setting_terms(rc.hot_words, seen, *it);
    if (auto it = settings->find("useShowNotes"); it != settings->end() && it->is_boolean()) use_notes = it->get<bool>();
  }
  if (ctx_blob) {
    if (auto ctx = parse_json_text(*ctx_blob); ctx && ctx->is_object()) {
      if (auto it = ctx->find("terms"); it != ctx->end() && it->is_array()) {
        for (auto& t : *it)
          if (t.is_object() && t.contains("src") && t["src"].is_string())
            add_word(rc.hot_words, seen, t["src"].get<std::string>(), kMaxHotWords);
      }
    }
  }
  if (use_notes && episode.notes) {
    for (auto& n : note_names(*episode.notes, kMaxNoteNames)) add_word(rc.hot_words, seen, n, kMaxHotWords);
  }
  for (auto& w : rc.hot_words) {
    size_t extra = rc.prompt.empty() ? 0 : 2;
    // Stops at the first word that does not fit, so the prompt holds the leading words in order.
    // With 590 bytes used, a 9-byte word would make 601 with its separator and ends the loop;
    // hot_words keeps it.
    if (rc.prompt.size() + extra + w.size() > kMaxPromptBytes) break;
    if (extra) rc.prompt += ", ";
    rc.prompt += w;
  }
  return rc;
}

}  // namespace vernair
