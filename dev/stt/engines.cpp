/*
 * Builds the messages that answer a connection's audio, either one result per audio message or the
 * entries of a script. Both engines count the frames received and divide by the sample rate, so
 * their clock is the audio itself and not wall time. A script passes through parse_script once,
 * which turns each entry into a finished message, and the scripted engine then only decides when
 * each one goes out. Results from both paths share one JSON builder.
 */
#include "engines.h"

#include <cmath>

namespace kolmir::stt_dev {

namespace {

// A missing member gives the fallback, but a present one of another type, null included, throws.
double number_member(const Json& entry, const char* name, double fallback,
                     const std::string& where) {
    const auto it = entry.find(name);
    if (it == entry.end())
        return fallback;
    if (!it->is_number())
        throw ScriptError(where + ": \"" + name + "\" must be a number");
    return it->get<double>();
}

}  // namespace

std::string result_message(int channel, const std::string& transcript, bool is_final, double start,
                           double duration, double confidence) {
    Json alternative = Json::object();
    alternative["transcript"] = transcript;
    alternative["confidence"] = confidence;
    Json message = Json::object();
    message["type"] = "Results";
    message["channel_index"] = Json::array({channel, CHANNELS});
    message["duration"] = duration;
    message["start"] = start;
    message["is_final"] = is_final;
    // Always equal to is_final; callers cannot set the two apart.
    message["speech_final"] = is_final;
    message["channel"] = Json{{"alternatives", Json::array({alternative})}};
    return json_text(message);
}

std::vector<Outgoing> ImmediateEngine::on_audio(std::string_view pcm) {
    ++messages_;
    const std::size_t frames = pcm.size() / FRAME_BYTES;
    // Taken before this message's frames are added, so each result starts where the previous one
    // ended. With messages of 6400 bytes (1600 frames), the second has start 0.1 and duration 0.1.
    const double start = static_cast<double>(frames_) / SAMPLE_RATE;
    frames_ += frames;
    const int channel = messages_ % 2 == 1 ? 0 : 1;
    return {Outgoing{false, result_message(channel, "chunk " + std::to_string(messages_), true,
                                           start, static_cast<double>(frames) / SAMPLE_RATE, 1.0)}};
}

// Stops at the first bad entry and names it by its index, counted from 0. Output order is script
// order, which the scripted engine relies on when sending.
Script parse_script(const Json& script) {
    if (!script.is_object() || !script.contains("results") || !script["results"].is_array())
        throw ScriptError("a script is an object with a \"results\" array");
    Script out;
    const Json& results = script["results"];
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Json& entry = results[i];
        const std::string where = "script entry " + std::to_string(i);
        if (!entry.is_object())
            throw ScriptError(where + " is not an object");
        ScriptEntry item;
        const auto at = entry.find("at");
        if (at == entry.end()) {
            throw ScriptError(where + " lacks \"at\" (audio seconds, or \"close\")");
        } else if (at->is_number() && at->get<double>() >= 0) {
            // Stays unset for "close", which is how the engine knows to hold the entry back. A
            // negative number fails this test and is refused by the next one.
            item.at = at->get<double>();
        } else if (*at != "close") {
            throw ScriptError(where + ": \"at\" must be a number of seconds or \"close\"");
        }
        // The first of message, text, binary and transcript that is present decides the entry's
        // kind; the others are then ignored, as are channel, is_final and the timing members.
        if (const auto message = entry.find("message"); message != entry.end()) {
            item.message = Outgoing{false, json_text(*message)};
        } else if (const auto text = entry.find("text"); text != entry.end()) {
            if (!text->is_string())
                throw ScriptError(where + ": \"text\" must be a string");
            item.message = Outgoing{false, text->get<std::string>()};
        } else if (const auto binary = entry.find("binary"); binary != entry.end()) {
            if (!binary->is_string())
                throw ScriptError(where + ": \"binary\" must be a string");
            item.message = Outgoing{true, binary->get<std::string>()};
        } else {
            const auto transcript = entry.find("transcript");
            if (transcript == entry.end() || !transcript->is_string())
                throw ScriptError(where +
                                  " needs \"transcript\", \"message\", \"text\" or "
                                  "\"binary\"");
            // Read as a double so that 1.5 can be refused instead of cut to 1. The range check
            // comes before the cast to int.
            const double channel = number_member(entry, "channel", 0, where);
            if (channel < 0 || std::trunc(channel) != channel || channel > 64)
                throw ScriptError(where + ": \"channel\" must be a whole number from 0 to 64");
            const auto is_final = entry.find("is_final");
            if (is_final != entry.end() && !is_final->is_boolean())
                throw ScriptError(where + ": \"is_final\" must be true or false");
            item.message = Outgoing{
                false, result_message(static_cast<int>(channel), transcript->get<std::string>(),
                                      is_final == entry.end() || is_final->get<bool>(),
                                      number_member(entry, "start", 0, where),
                                      number_member(entry, "duration", 0, where),
                                      number_member(entry, "confidence", 0, where))};
        }
        out.push_back(std::move(item));
    }
    return out;
}

// Scans the whole script each time, so entries need not be sorted by time; several that fall due
// together leave in script order.
std::vector<Outgoing> ScriptedEngine::on_audio(std::string_view pcm) {
    // The flags run parallel to the script and are sized on first use, here or at close, whichever
    // comes first.
    if (sent_.empty())
        sent_.assign(script_.size(), false);
    frames_ += pcm.size() / FRAME_BYTES;
    const double now = static_cast<double>(frames_) / SAMPLE_RATE;
    std::vector<Outgoing> due;
    for (std::size_t i = 0; i < script_.size(); ++i) {
        // The small tolerance absorbs rounding in the division and is far below one frame
        // (0.0000625 s). An entry at 0.5 falls due once 8000 frames, or 32000 bytes, have arrived.
        if (!sent_[i] && script_[i].at && *script_[i].at <= now + 1e-9) {
            sent_[i] = true;
            due.push_back(script_[i].message);
        }
    }
    return due;
}

// Sends the held-back entries and also timed ones whose moment the audio never reached. Since each
// is marked as sent, a second call returns nothing.
std::vector<Outgoing> ScriptedEngine::on_close_stream() {
    if (sent_.empty())
        sent_.assign(script_.size(), false);
    std::vector<Outgoing> rest;
    for (std::size_t i = 0; i < script_.size(); ++i) {
        if (!sent_[i]) {
            sent_[i] = true;
            rest.push_back(script_[i].message);
        }
    }
    return rest;
}

}  // namespace kolmir::stt_dev
