#pragma once
// EX's output as the test station reads it: answers of value lines, each
// ended by CR alone, then one status line ended by CR LF.

#include <string>

namespace ex_testing {

inline bool known_status(const std::string &s) {
    return s == "PASS" || s == "SYNTAX_ERROR" || s == "NOT_IMPLEMENTED" || s == "FAIL" || s == "DEPRECATED";
}

// The number of answers in out, or -1 when one ends with an unknown status
// (a value taken for one) or out ends inside an answer.
inline long whole_answers(const std::string &out) {
    long count = 0;
    size_t start = 0;
    for (size_t end = out.find("\r\n"); end != std::string::npos; end = out.find("\r\n", start)) {
        const std::string answer = out.substr(start, end - start);
        const size_t cr = answer.rfind('\r');
        if (!known_status(cr == std::string::npos ? answer : answer.substr(cr + 1))) {
            return -1;
        }
        ++count;
        start = end + 2;
    }
    return start == out.size() ? count : -1;
}

}  // namespace ex_testing
