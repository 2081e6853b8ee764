// Feed reading helpers shared with the transcript readers.
#pragma once

#include <string>
#include <string_view>

namespace vernair {

// Decodes character references (numeric first, then &quot; &apos; &lt; &gt; &nbsp; and
// &amp; last); tags are left alone.
std::string html_to_text(std::string_view text);

}  // namespace vernair
