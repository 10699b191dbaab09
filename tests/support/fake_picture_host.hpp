// File: tests/support/fake_picture_host.hpp
// A picture host on 127.0.0.1 (random port) for the picture download: each path answers as
// scripted (bytes, a status, a redirect, a large body announced or chunked, a drop after the
// head), anything else 404; hits are counted per path.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vd::test {

struct PictureRoute {
    int status = 200;
    std::string body;
    std::optional<std::uint64_t> filler_size;  // this many 'p' bytes instead of `body`
    bool chunked = false;                       // no Content-Length
    std::string location;                       // sent as "Location" when set
    bool drop = false;                          // head, then the connection closes

    static PictureRoute bytes(std::string body, int status = 200) {
        PictureRoute route;
        route.status = status;
        route.body = std::move(body);
        return route;
    }
    static PictureRoute filler(std::uint64_t size, bool chunked) {
        PictureRoute route;
        route.filler_size = size;
        route.chunked = chunked;
        return route;
    }
    static PictureRoute redirect(int status, std::string location) {
        PictureRoute route;
        route.status = status;
        route.location = std::move(location);
        return route;
    }
    static PictureRoute dropped() {
        PictureRoute route;
        route.drop = true;
        return route;
    }
};

class FakePictureHost {
public:
    FakePictureHost();
    ~FakePictureHost();
    FakePictureHost(const FakePictureHost&) = delete;
    FakePictureHost& operator=(const FakePictureHost&) = delete;

    [[nodiscard]] int port() const;
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:PORT"
    void serve(const std::string& path, PictureRoute route);
    [[nodiscard]] std::size_t hits(const std::string& path) const;
    [[nodiscard]] std::size_t total_hits() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vd::test
