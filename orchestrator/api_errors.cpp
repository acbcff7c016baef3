#include "api_errors.h"

namespace kolmir {

RequestBody::RequestBody(const http::Request& request) {
    if (request.body.empty()) {
        problem("missing", Json::array({"body"}), "Field required");
        return;
    }
    auto parsed = parse_json(request.body);
    if (!parsed) {
        problem("json_invalid", Json::array({"body"}), "JSON decode error: body is not valid JSON");
        return;
    }
    if (!parsed->is_object()) {
        problem("model_attributes_type", Json::array({"body"}),
                "Input should be a valid dictionary or object");
        return;
    }
    value_ = std::move(*parsed);
    // Set only for a parsed object. Each early return above leaves it false with one body-level
    // problem recorded, which check() will report.
    usable_ = true;
}

void RequestBody::problem(std::string_view type, Json location, std::string_view message) {
    Json entry = Json::object();
    entry["type"] = type;
    entry["loc"] = std::move(location);
    entry["msg"] = message;
    problems_.push_back(std::move(entry));
}

// The pointer refers into value_, so it is good only while this object lives. nullptr means either
// an unusable body or an absent field; callers that must tell them apart test usable_ first.
const Json* RequestBody::member(std::string_view field) {
    if (!usable_)
        return nullptr;
    const auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
}

std::string RequestBody::required_string(std::string_view field) {
    // Without this test an unusable body would also report each required field as missing, on top
    // of the one real problem.
    if (!usable_)
        return {};
    const Json* m = member(field);
    if (!m) {
        problem("missing", Json::array({"body", field}), "Field required");
        return {};
    }
    if (!m->is_string()) {
        problem("string_type", Json::array({"body", field}), "Input should be a valid string");
        return {};
    }
    return m->get<std::string>();
}

std::optional<std::string> RequestBody::optional_string(std::string_view field) {
    const Json* m = member(field);
    // No usable_ test is needed here: an unusable body looks like an absent field and adds no
    // problem.
    if (!m || m->is_null())
        return std::nullopt;
    if (!m->is_string()) {
        problem("string_type", Json::array({"body", field}), "Input should be a valid string");
        return std::nullopt;
    }
    return m->get<std::string>();
}

Json RequestBody::required_array_of_objects(std::string_view field) {
    if (!usable_)
        return Json::array();
    const Json* m = member(field);
    if (!m) {
        problem("missing", Json::array({"body", field}), "Field required");
        return Json::array();
    }
    if (!m->is_array()) {
        problem("list_type", Json::array({"body", field}), "Input should be a valid list");
        return Json::array();
    }
    // A 16 MiB body can hold millions of wrong items: name the first few, not every one, so the
    // answer stays small.
    constexpr std::size_t max_item_problems = 10;
    std::size_t wrong_items = 0;
    for (std::size_t i = 0; i < m->size() && wrong_items < max_item_problems; ++i) {
        if (!(*m)[i].is_object()) {
            // The index goes into the location: for field "items" holding [{}, 5], the entry's loc
            // is ["body", "items", 1].
            problem("dict_type", Json::array({"body", field, i}),
                    "Input should be a valid dictionary");
            ++wrong_items;
        }
    }
    const bool ok = wrong_items == 0;
    // One wrong item empties the whole result. An empty input array is accepted and returned as it
    // is.
    return ok ? *m : Json::array();
}

void RequestBody::check() const {
    if (!problems_.empty())
        throw ValidationError(problems_);
}

}  // namespace kolmir
