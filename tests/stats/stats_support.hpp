/*
 * Sends the reports of the stats code to a loopback HTTPS server: SetUp trusts the test
 * certificate and points the environment at the server, and TearDown unsets those variables again.
 */
#pragma once

#include "support/loopback_server.hpp"
#include "support/store_fixture.hpp"
#include "util/http_client.hpp"

#include <cstdlib>

namespace corvane::stats {

// A database in a temporary install, reporting allowed, and an HTTPS endpoint that answers
// what `answer` says.
class StatsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        util::http::set_ca_file(certificate_.certificate);
        ::setenv("PIVRA_STATS_DEV", "1", 1);
        ::setenv("PIVRA_STATS_URL", endpoint_.url("/report").c_str(), 1);
        answer(test::Reply{200, {{"Content-Type", "application/json"}}, "{\"ok\": true}"});
    }
    void TearDown() override {
        ::unsetenv("PIVRA_STATS_DEV");
        ::unsetenv("PIVRA_STATS_URL");
        StoreTest::TearDown();
    }
    void answer(test::Reply reply) {
        // The reply is captured by value because the handler runs long after this call has
        // returned.
        endpoint_.handle([reply](const test::Received&) { return reply; });
    }

    // The order matters: the certificate is written into this folder and the server is built from
    // the certificate.
    test::TempDir certificates_;
    test::TestCertificate certificate_ = test::make_certificate(certificates_.path(), "localhost");
    test::LoopbackServer endpoint_{certificate_};
};

}  // namespace corvane::stats
