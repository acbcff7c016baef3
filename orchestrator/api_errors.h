#pragma once
// How handlers refuse a request. HttpError becomes {"detail": message} with its status;
// ValidationError becomes 422 with a list of problems; any other exception becomes a plain-text
// 500.

#include <stdexcept>
#include <string>
#include <string_view>

#include "kolmir/http_server.h"
#include "kolmir/json.h"

namespace kolmir {

class HttpError : public std::runtime_error {
public:
    HttpError(unsigned status, std::string detail)
        : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
    unsigned status() const { return status_; }
    const std::string& detail() const { return detail_; }

private:
    unsigned status_;
    std::string detail_;
};

class ValidationError : public std::runtime_error {
public:
    explicit ValidationError(Json problems)
        : std::runtime_error("request validation failed"), problems_(std::move(problems)) {}
    const Json& problems() const { return problems_; }

private:
    Json problems_;
};

// Reads the fields of a JSON request body and collects every problem before refusing, so that one
// 422 answer names all of them. Read every field, then call check().
class RequestBody {
public:
    explicit RequestBody(const http::Request& request);

    std::string required_string(std::string_view field);
    // Absent or null → nullopt.
    std::optional<std::string> optional_string(std::string_view field);
    Json required_array_of_objects(std::string_view field);
    const Json& value() const { return value_; }

    // Throws ValidationError when a problem was found.
    void check() const;

private:
    void problem(std::string_view type, Json location, std::string_view message);
    const Json* member(std::string_view field);

    Json value_ = Json::object();
    bool usable_ = false;
    Json problems_ = Json::array();
};

}  // namespace kolmir
