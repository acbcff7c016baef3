/*
 * Turns the admin route's JSON into a Faults value and back, and builds the odd messages a new
 * connection can be sent. Parsing starts from default Faults and fills in what the body names, so
 * a body replaces the whole set and does not patch the one in force. A bad member throws before a
 * value is returned, which leaves the caller's current set as it was. The kinds accepted while
 * parsing are the ones injected_messages later matches by name, so the list and that chain must
 * change together.
 */
#include "faults.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kolmir::stt_dev {

namespace {

// Missing and null both mean the fault is off, which lets the nulls written by faults_json be
// posted back. Both bounds are allowed: 0 asks for the fault at once, 3600 for one hour later, and
// 3600.5 throws.
std::optional<double> seconds_member(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 3600)
        throw FaultError(std::string("\"") + name + "\" must be seconds from 0 to 3600");
    return it->get<double>();
}

}  // namespace

Faults parse_faults(const Json& body) {
    if (!body.is_object())
        throw FaultError("faults are a JSON object");
    Faults faults;
    if (const auto refuse = body.find("refuse_handshake");
        refuse != body.end() && !refuse->is_null()) {
        if (!refuse->is_object())
            throw FaultError("\"refuse_handshake\" must be an object or null");
        RefuseHandshake rule;
        // An absent member keeps its RefuseHandshake default, but an explicit null fails the type
        // check, unlike a null for the whole rule.
        if (const auto status = refuse->find("status"); status != refuse->end()) {
            if (!status->is_number_integer() || status->get<int>() < 300 ||
                status->get<int>() > 599)
                throw FaultError("\"refuse_handshake.status\" must be a status from 300 to 599");
            rule.status = status->get<unsigned>();
        }
        if (const auto count = refuse->find("count"); count != refuse->end()) {
            // Zero is refused because the server removes a rule when its count runs down to zero,
            // so a stored rule holds a positive count or -1.
            if (!count->is_number_integer() || count->get<int>() < -1 || count->get<int>() == 0)
                throw FaultError(
                    "\"refuse_handshake.count\" must be a positive number, or -1 "
                    "for every handshake");
            rule.remaining = count->get<int>();
        }
        if (const auto text = refuse->find("body"); text != refuse->end()) {
            if (!text->is_string())
                throw FaultError("\"refuse_handshake.body\" must be a string");
            rule.body = text->get<std::string>();
        }
        faults.refuse_handshake = rule;
    }
    faults.drop_after_s = seconds_member(body, "drop_after_s");
    faults.silent_after_s = seconds_member(body, "silent_after_s");
    if (const auto inject = body.find("inject"); inject != body.end() && !inject->is_null()) {
        if (!inject->is_array())
            throw FaultError("\"inject\" must be an array of kinds");
        // Order and duplicates are kept: ["binary", "binary"] sends two binary messages.
        for (const auto& kind : *inject) {
            const bool known =
                kind.is_string() && std::find(std::begin(INJECT_KINDS), std::end(INJECT_KINDS),
                                              kind.get<std::string>()) != std::end(INJECT_KINDS);
            if (!known) {
                std::string list;
                for (const char* name : INJECT_KINDS)
                    list += (list.empty() ? "" : ", ") + std::string(name);
                throw FaultError("\"inject\" kinds are: " + list);
            }
            faults.inject.push_back(kind.get<std::string>());
        }
    }
    // Neither this member nor the delay below tests for null: their defaults are plain values, so
    // null is an error and leaving the member out gives false or 0.
    if (const auto ignore = body.find("ignore_close_stream"); ignore != body.end()) {
        if (!ignore->is_boolean())
            throw FaultError("\"ignore_close_stream\" must be true or false");
        faults.ignore_close_stream = ignore->get<bool>();
    }
    if (const auto delay = body.find("close_stream_delay_ms"); delay != body.end()) {
        if (!delay->is_number_integer() || delay->get<int>() < 0 || delay->get<int>() > 600000)
            throw FaultError("\"close_stream_delay_ms\" must be from 0 to 600000");
        faults.close_stream_delay_ms = delay->get<int>();
    }
    return faults;
}

Json faults_json(const Faults& faults) {
    Json out = Json::object();
    if (faults.refuse_handshake) {
        // The count is what remains now, not what was posted: a rule set with 3 reads back as 2
        // after one refusal.
        out["refuse_handshake"] = Json{{"status", faults.refuse_handshake->status},
                                       {"count", faults.refuse_handshake->remaining},
                                       {"body", faults.refuse_handshake->body}};
    } else {
        out["refuse_handshake"] = nullptr;
    }
    out["drop_after_s"] = faults.drop_after_s ? Json(*faults.drop_after_s) : Json(nullptr);
    out["silent_after_s"] = faults.silent_after_s ? Json(*faults.silent_after_s) : Json(nullptr);
    out["inject"] = faults.inject;
    out["ignore_close_stream"] = faults.ignore_close_stream;
    out["close_stream_delay_ms"] = faults.close_stream_delay_ms;
    return out;
}

// A kind that matches no branch adds nothing and raises no error. parse_faults has already refused
// unknown names, so a new kind without a branch here would go unnoticed.
std::vector<Outgoing> injected_messages(const std::vector<std::string>& kinds) {
    std::vector<Outgoing> out;
    for (const auto& kind : kinds) {
        if (kind == "metadata") {
            out.push_back(
                {false,
                 json_text(Json{{"type", "Metadata"},
                                {"request_id", "stt-dev"},
                                {"channels", CHANNELS},
                                {"channel", {{"alternatives", {{{"transcript", "metadata"}}}}}}})});
        } else if (kind == "other_type") {
            out.push_back(
                {false,
                 json_text(Json{{"type", "SpeechStarted"},
                                {"channel", {{"alternatives", {{{"transcript", "other"}}}}}}})});
        } else if (kind == "binary") {
            out.push_back({true, R"({"channel": {"alternatives": [{"transcript": "binary"}]}})"});
        } else if (kind == "not_json") {
            out.push_back({false, "transcript: not json {"});
        } else if (kind == "json_array") {
            out.push_back({false, R"([{"channel": {"alternatives": [{"transcript": "array"}]}}])"});
        } else if (kind == "empty_transcript") {
            // A transcript of blanks, not a zero-length one, marked final with start 0, duration 1
            // and confidence 0.5.
            out.push_back({false, result_message(0, " \t ", true, 0, 1, 0.5)});
        } else if (kind == "oversize") {
            std::string text = R"({"type": "Results", "padding": ")";
            // The padding alone is 1536 * 1024 = 1572864 bytes; the JSON around it comes on top.
            text.append(OVERSIZE_BYTES, 'x');
            text += R"("})";
            out.push_back({false, std::move(text)});
        }
    }
    return out;
}

}  // namespace kolmir::stt_dev
