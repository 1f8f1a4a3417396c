// An HTTP server on 127.0.0.1 for the length of one test, serving from its
// own thread while the test's download blocks the main one.
#pragma once

#include "TestDir.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

class TestServer {
public:
    explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                        std::string scheme = "http")
        : FServer(std::move(server)), FScheme(std::move(scheme))
    {
        FPort = FServer->bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer->listen_after_bind(); });
        while (!FServer->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer()
    {
        FServer->stop();
        FThread.join();
    }
    httplib::Server& Http() { return *FServer; }
    std::string Url(const std::string& path) const
    {
        return FScheme + "://127.0.0.1:" + std::to_string(FPort) + path;
    }

private:
    std::unique_ptr<httplib::Server> FServer;
    std::string FScheme;
    int FPort = 0;
    std::thread FThread;
};

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
// (httplib.h brings the socket calls of the system.)
inline int ClosedPort()
{
    const auto probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
#ifdef _WIN32
    ::closesocket(probe);
#else
    ::close(probe);
#endif
    return ntohs(address.sin_port);
}

// A self-signed certificate and its key for 127.0.0.1 as cert.pem and
// key.pem in `dir`, made by the openssl command; false without one.
inline bool MakeSelfSignedCertificate(const TestDir& dir)
{
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -keyout '" +
                                dir / "key.pem" + "' -out '" + dir / "cert.pem" + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}
