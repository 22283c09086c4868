// The nation-code table: GB 3304 nationality codes 1 to 56 and their names.
#pragma once

#include <string>
#include <string_view>

namespace records {

// The name for a numeric code; "其他" for every code outside 1 to 56.
std::string_view nationName(long code);

// The integer value of a text as the card code is read: leading white space
// skipped, an optional sign, then decimal digits ("01" gives 1); a text that
// does not begin with a number gives 0; values beyond the int range saturate.
int nationCodeValue(std::string_view text);

// Takes the nation code as text, returns the nation's name (1 to 56 from the
// table, "其他" for anything else, a non-numeric text included).
std::string GetNationalFromCode(std::string_view code);

}  // namespace records
