// The veltoservice program with its drive against the test peer: a login mounts drive "Y", and the
// test reads what the server ends up with.
#pragma once

#include <strings.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "base/Common/Base64.h"
#include "common/ChildTools.h"
#include "common/MountTable.h"
#include "common/PeerFixture.h"

namespace svctest {

const std::string kRootId = "00000000000000010000000000000001";

class DriveTest : public peertest::PeerTest {
protected:
    // Drive "Y" of the default configuration.
    std::string Drive() const { return m_home.Root() + "/drives/Y"; }
    bool Mounted() const { return ::Mounted(Drive()); }
    // Mounted and answering.
    bool Serving() const {
        return Mounted() && ChildErrno([this] { return access(Drive().c_str(), F_OK); }) == 0;
    }

    HttpReply Login(ServiceProgram& program) {
        return Http("GET", program.Url("/login"),
                    {"X-PFS-ServerUrl: " + peer().Url(), "X-PFS-Account: alice", "X-PFS-Password: secret"});
    }
    // Starts the program, logs in and waits for the drive to answer.
    void StartDrive(ServiceProgram& program) {
        program.StartService();
        ASSERT_EQ(Login(program).Json()["code"], "OK");
        ASSERT_TRUE(WaitFor([this] { return Serving(); }, 20000)) << Drive();
    }
    // Alice's private store: its id, and its folder on the drive.
    std::string PrivateStore() { return StoreOf("alice", "private"); }
    std::string StoreFolder(const std::string& sid) {
        return Drive() + "/" + ServiceText("mySpace") + "/" + peer().State()["stores"][sid]["name"].get<std::string>();
    }
    // A file with contents, made on the server's side.
    json ServerFile(const std::string& sid, const std::string& parent, const std::string& name,
                    const std::string& text) {
        return peer().Control(
            "POST", "file",
            {{"storeId", sid}, {"parentId", parent}, {"name", name}, {"blocks_b64", {pbase::Base64Encode(text)}}});
    }
    // The MD5 of the server's file of the name in the folder; "" when there is none, or its blocks
    // are not all there yet.
    std::string ServerMd5(const std::string& sid, const std::string& parent, const std::string& name) {
        for (const json& n : peer().Control("POST", "children", {{"storeId", sid}, {"parentId", parent}})) {
            if (n["name"] != name) continue;
            try {
                return peer().Control("POST", "filecontent", {{"storeId", sid}, {"id", n["id"]}})["md5"];
            } catch (const std::exception&) {
                return "";
            }
        }
        return "";
    }
    // Waits until the server holds the bytes (by their MD5) under the name.
    bool WaitServerMd5(const std::string& sid, const std::string& parent, const std::string& name,
                       const std::string& md5, int ms = 60000) {
        return WaitFor([&] { return strcasecmp(ServerMd5(sid, parent, name).c_str(), md5.c_str()) == 0; }, ms);
    }

    IsolatedHome m_home;
    ServiceProgram m_program{m_home};
};

}  // namespace svctest
