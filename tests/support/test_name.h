// A parameterised test's name from its case's text: the letters and digits,
// every other run of characters one underscore.
#pragma once

#include <string>

inline std::string TestNameOf(const std::string& text)
{
    std::string name;
    for (const char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}
