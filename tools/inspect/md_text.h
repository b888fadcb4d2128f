// The text of MD blocks as a reader shows it. An MD block holds XML (an
// MDF 4 comment or unit: <CNcomment><TX>text</TX>...</CNcomment>); what a
// person wants to read is the text of its TX element, and for header and
// history comments the properties beside it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovex::inspect {

// The text of the first TX element, its entities and CDATA sections decoded
// and the white space around it trimmed; the XML as it is when it has no TX
// element or cannot be read as XML.
std::string MdText(std::string_view xml);

// The leaf elements besides TX with a text, in document order, as (name,
// text): an <e name="bench">B2</e> of common_properties gives ("bench",
// "B2"), a <tool_id>demo</tool_id> ("tool_id", "demo"). Empty for XML that
// cannot be read.
std::vector<std::pair<std::string, std::string>> MdProperties(std::string_view xml);

// Whether a text of a block that may be TX or MD looks like MD's XML.
bool LooksLikeMd(std::string_view text);

}  // namespace trovex::inspect
