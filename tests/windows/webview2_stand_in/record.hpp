// The stand-in's record: one JSON object per line, appended to the file that
// VALDORIA_STAND_IN_RECORD names (nothing is written without it).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stand_in {

std::string json_string(std::string_view text);

class Line {
public:
    explicit Line(std::string_view event);
    Line& text(std::string_view name, std::string_view value);
    Line& text(std::string_view name, std::wstring_view value);
    // A C string that may be null; null is written as JSON null.
    Line& optional_text(std::string_view name, LPCWSTR value);
    Line& boolean(std::string_view name, bool value);
    Line& number(std::string_view name, long long value);
    Line& pairs(std::string_view name, const std::vector<std::pair<std::wstring, std::wstring>>& values);
    // Already JSON.
    Line& raw(std::string_view name, std::string_view json);
    std::string str() const { return body_ + "}"; }

private:
    Line& key(std::string_view name);
    std::string body_;
};

void record(const Line& line);

}  // namespace stand_in
