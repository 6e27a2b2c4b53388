// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/outside_json.h"

namespace {

// Counts the open arrays and objects and gives up at the first one past the limit; keeps nothing else.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit DepthCheck(int max_depth) : max_depth_(max_depth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        problem_ = {JsonProblem::Kind::syntax, error.what()};
        return false;
    }

    const JsonProblem& problem() const { return problem_; }

private:
    bool open() {
        if (++depth_ <= max_depth_) return true;
        problem_ = {JsonProblem::Kind::too_deep,
                    "nested more than " + std::to_string(max_depth_) + " levels deep"};
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    int max_depth_;
    int depth_ = 0;
    JsonProblem problem_;
};

}  // namespace

JsonProblem check_outside_json(std::string_view text, int max_depth) {
    DepthCheck check(max_depth);
    nlohmann::json::sax_parse(text.begin(), text.end(), &check);
    return check.problem();
}
