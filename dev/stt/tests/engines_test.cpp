// The stand-in's engines, fault settings and test certificates, in process.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "engines.h"
#include "faults.h"
#include "test_pki.h"

namespace kolmir::stt_dev {
namespace {

std::string audio_seconds(double seconds) {
    return std::string(static_cast<std::size_t>(seconds * SAMPLE_RATE) * FRAME_BYTES, '\0');
}

std::vector<std::string> texts(const std::vector<Outgoing>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back((m.binary ? "binary:" : "") + m.data);
    return out;
}

TEST(Script, EntriesBecomeDueByAudioTimeAndTheRestGoAtCloseStream) {
    const Script script = parse_script(Json::parse(R"({"results": [
        {"at": 0.2, "text": "a"},
        {"at": 0.1, "text": "b"},
        {"at": 0.5, "binary": "c"},
        {"at": "close", "text": "d"},
        {"at": 9, "text": "e"}
    ]})"));
    ScriptedEngine engine(script);
    EXPECT_EQ(texts(engine.on_audio(audio_seconds(0.1))), std::vector<std::string>{"b"});
    EXPECT_EQ(texts(engine.on_audio(audio_seconds(0.1))), std::vector<std::string>{"a"});
    EXPECT_TRUE(engine.on_audio(audio_seconds(0.1)).empty());
    EXPECT_EQ(texts(engine.on_audio(audio_seconds(0.3))), std::vector<std::string>{"binary:c"});
    EXPECT_EQ(texts(engine.on_close_stream()), (std::vector<std::string>{"d", "e"}));
    EXPECT_TRUE(engine.on_close_stream().empty());
}

TEST(Script, AResultEntryIsAResultMessage) {
    const Script script = parse_script(Json::parse(
        R"({"results": [{"at": 0, "channel": 1, "transcript": " hi ", "is_final": false,
                         "start": 1.5, "duration": 0.25, "confidence": 0.75}]})"));
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(Json::parse(script[0].message.data),
              Json::parse(R"({"type": "Results", "channel_index": [1, 2], "duration": 0.25,
                              "start": 1.5, "is_final": false, "speech_final": false,
                              "channel": {"alternatives": [{"transcript": " hi ",
                                                            "confidence": 0.75}]}})"));
}

TEST(Script, MistakesAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([])", "a script is an object with a \"results\" array"},
        {R"({"results": [5]})", "script entry 0 is not an object"},
        {R"({"results": [{"text": "x"}]})", "script entry 0 lacks \"at\""},
        {R"({"results": [{"at": -1, "text": "x"}]})", "\"at\" must be a number of seconds"},
        {R"({"results": [{"at": 0}]})", "needs \"transcript\", \"message\", \"text\" or"},
        {R"({"results": [{"at": 0, "transcript": "x", "channel": 1.5}]})",
         "\"channel\" must be a whole number"},
        {R"({"results": [{"at": 0, "transcript": "x", "is_final": "yes"}]})",
         "\"is_final\" must be true or false"},
        {R"({"results": [{"at": 0, "transcript": "x", "start": "0"}]})",
         "\"start\" must be a number"},
    };
    for (const auto& [script, error] : cases) {
        SCOPED_TRACE(script);
        try {
            parse_script(Json::parse(script));
            ADD_FAILURE() << "accepted";
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }
}

TEST(Immediate, OneFinalPerAudioMessageAlternatingChannels) {
    ImmediateEngine engine;
    const auto first = engine.on_audio(audio_seconds(0.1));
    const auto second = engine.on_audio(audio_seconds(0.1));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    const Json a = Json::parse(first[0].data);
    const Json b = Json::parse(second[0].data);
    EXPECT_EQ(a["channel"]["alternatives"][0]["transcript"], "chunk 1");
    EXPECT_EQ(a["channel_index"], Json::parse("[0, 2]"));
    EXPECT_EQ(b["channel"]["alternatives"][0]["transcript"], "chunk 2");
    EXPECT_EQ(b["channel_index"], Json::parse("[1, 2]"));
    EXPECT_DOUBLE_EQ(b["start"].get<double>(), 0.1);
    EXPECT_EQ(b["is_final"], true);
    EXPECT_TRUE(engine.on_close_stream().empty());
}

TEST(Faults, ParsedAndShownBack) {
    const Faults faults = parse_faults(Json::parse(
        R"({"refuse_handshake": {"status": 401, "count": 2}, "drop_after_s": 1.5,
            "inject": ["metadata", "oversize"], "ignore_close_stream": true,
            "close_stream_delay_ms": 250})"));
    EXPECT_EQ(faults_json(faults),
              Json::parse(R"({"refuse_handshake": {"status": 401, "count": 2, "body": ""},
                              "drop_after_s": 1.5, "silent_after_s": null,
                              "inject": ["metadata", "oversize"], "ignore_close_stream": true,
                              "close_stream_delay_ms": 250})"));
    EXPECT_EQ(faults_json(parse_faults(Json::object())), faults_json(Faults{}));
}

TEST(Faults, MistakesAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([])", "faults are a JSON object"},
        {R"({"refuse_handshake": {"status": 200}})", "status from 300 to 599"},
        {R"({"refuse_handshake": {"count": 0}})", "\"refuse_handshake.count\""},
        {R"({"drop_after_s": -1})", "\"drop_after_s\" must be seconds"},
        {R"({"silent_after_s": "1"})", "\"silent_after_s\" must be seconds"},
        {R"({"inject": ["gibberish"]})", "\"inject\" kinds are: metadata, other_type"},
        {R"({"ignore_close_stream": 1})", "\"ignore_close_stream\" must be true or false"},
        {R"({"close_stream_delay_ms": 0.5})", "\"close_stream_delay_ms\" must be from 0"},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body);
        try {
            parse_faults(Json::parse(body));
            ADD_FAILURE() << "accepted";
        } catch (const FaultError& e) {
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
        }
    }
}

TEST(Faults, InjectedMessagesAreWhatTheirNamesSay) {
    const auto messages = injected_messages({"metadata", "other_type", "binary", "not_json",
                                             "json_array", "empty_transcript", "oversize"});
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(Json::parse(messages[0].data)["type"], "Metadata");
    EXPECT_EQ(Json::parse(messages[1].data)["type"], "SpeechStarted");
    EXPECT_TRUE(messages[2].binary);
    EXPECT_FALSE(parse_json(messages[3].data).has_value());
    EXPECT_TRUE(Json::parse(messages[4].data).is_array());
    EXPECT_EQ(Json::parse(messages[5].data)["channel"]["alternatives"][0]["transcript"], " \t ");
    EXPECT_GT(messages[6].data.size(), OVERSIZE_BYTES);
    EXPECT_TRUE(parse_json(messages[6].data).has_value());
}

// The server certificate chains to the CA and carries exactly the names asked for.
TEST(TestCertificates, ChainToTheirCaAndCarryTheirNames) {
    const TestPki pki = make_test_pki({"IP:127.0.0.1", "DNS:localhost"});
    const auto read_cert = [](const std::string& pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        return std::unique_ptr<X509, decltype(&X509_free)>(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    };
    auto ca = read_cert(pki.ca_pem);
    auto server = read_cert(pki.cert_chain_pem);  // the first certificate of the chain
    ASSERT_TRUE(ca && server);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
    X509_STORE_CTX_init(context.get(), store.get(), server.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(context.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(server.get(), "127.0.0.2", 0), 1);
    EXPECT_NE(X509_check_host(server.get(), "example.com", 0, 0, nullptr), 1);

    EXPECT_THROW(make_test_pki({"URI:x"}), std::runtime_error);
    EXPECT_NE(make_test_pki({"DNS:localhost"}).ca_pem, pki.ca_pem);  // a new CA every time
}

}  // namespace
}  // namespace kolmir::stt_dev
