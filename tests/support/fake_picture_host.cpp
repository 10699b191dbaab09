#include "tests/support/fake_picture_host.hpp"

#include "tests/support/local_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace vd::test {

struct FakePictureHost::Impl {
    httplib::Server server;
    std::unique_ptr<LocalServer> local;
    int port = -1;
    mutable std::mutex mutex;
    std::map<std::string, PictureRoute> routes;
    std::map<std::string, std::size_t> hits;

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::optional<PictureRoute> route;
        {
            std::lock_guard lock(mutex);
            ++hits[req.path];
            if (const auto it = routes.find(req.path); it != routes.end()) {
                route = it->second;
            }
        }
        if (!route) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.status = route->status;
        if (!route->location.empty()) {
            res.set_header("Location", route->location);
        }
        if (route->drop) {
            res.set_content_provider(1000, "image/jpeg",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (!route->filler_size && !route->chunked) {
            res.set_content(route->body, "image/jpeg");
            return;
        }
        const std::uint64_t total = route->filler_size ? *route->filler_size : route->body.size();
        auto body = std::make_shared<std::string>(route->body);
        const bool filler = route->filler_size.has_value();
        auto chunk_at = [body, filler, total](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(65536, total - offset));
            if (filler) {
                const std::string chunk(length, 'p');
                sink.write(chunk.data(), chunk.size());
            } else {
                sink.write(body->data() + offset, length);
            }
            return length;
        };
        if (route->chunked) {
            auto offset = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider("image/jpeg", [chunk_at, offset, total](std::size_t, httplib::DataSink& sink) {
                if (*offset >= total) {
                    sink.done();
                    return true;
                }
                *offset += chunk_at(*offset, sink);
                return true;
            });
        } else {
            res.set_content_provider(static_cast<std::size_t>(total), "image/jpeg",
                                     [chunk_at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         chunk_at(offset, sink);
                                         return true;
                                     });
        }
    }
};

FakePictureHost::FakePictureHost() : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); });
    impl.local = std::make_unique<LocalServer>(impl.server);
    impl.port = impl.local->port();
}

FakePictureHost::~FakePictureHost() = default;

int FakePictureHost::port() const { return m_impl->port; }
std::string FakePictureHost::base_url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }

void FakePictureHost::serve(const std::string& path, PictureRoute route) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[path] = std::move(route);
}

std::size_t FakePictureHost::hits(const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->hits.find(path);
    return it == m_impl->hits.end() ? 0 : it->second;
}

std::size_t FakePictureHost::total_hits() const {
    std::lock_guard lock(m_impl->mutex);
    std::size_t total = 0;
    for (const auto& [path, count] : m_impl->hits) {
        total += count;
    }
    return total;
}

}  // namespace vd::test
