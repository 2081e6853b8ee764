// Cleans and merges a 2,000-piece caption list of automatic captions and prints the time.
#include "library/transcript.h"

#include <chrono>
#include <cstdio>

// Builds the caption list once, outside the clock, then times fifty clean-then-merge passes over
// it and prints the average of one.
int main() {
  using namespace vernair;
  std::vector<Segment> pieces;
  const char* words[] = {"so what we", "found was", "[Music]", "that the market", "really moved", "♪ la ♪",
                         "thanks for watching", "and then we", "went back", "went back"};
  // Pieces last two seconds and touch end to end, 4,000 s in all; the ten texts repeat, so "went
  // back" comes twice in a row.
  for (int i = 0; i < 2000; ++i) pieces.push_back({i * 2.0, i * 2.0 + 2.0, words[i % 10]});
  const int rounds = 50;
  size_t lines = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) lines = merge_caption_segments(clean_caption_lines(pieces)).size();
  auto t1 = std::chrono::steady_clock::now();
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / rounds;
  std::printf("clean+merge of %zu pieces -> %zu lines: %.3f ms per run (target: under 50 ms)\n", pieces.size(), lines,
              ms);
  return 0;
}
