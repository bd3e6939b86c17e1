#pragma once

// Texts about parsed TOML: how a value is named in error messages, where it
// stands in the file, and the positioned report of an error.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace krn::core::toml_text {

// The value as error messages name what was found: string "..." (escaped),
// integer `5`, floating point `4.5`, boolean `true`, sequence or map.
std::string found_word(const toml::node& node);

// A whole float always shows a fractional part: 4.0, -0.0, inf, NaN.
std::string float_text(double value);

// A date, time or date-time written the way a TOML file writes it.
std::string date_time_text(const toml::node& node);

bool is_date_time(const toml::node& node);

// The table's entries in the order in which their keys first appear in the
// file (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& table);

// "TOML parse error at line L, column C", the file's line with a marker
// under the region, then the message. Only the message when the place is not
// known.
std::string position_report(std::string_view text, const toml::source_region& where, std::string_view message);

}  // namespace krn::core::toml_text
