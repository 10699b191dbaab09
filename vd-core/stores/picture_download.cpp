#include "vd-core/stores/picture_download.hpp"

#include "vd-core/util/digest.hpp"
#include "vd-core/util/error_text.hpp"
#include "vd-core/util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace vd::stores {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

Result<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(last_error());
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const auto error = written < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return fail(error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) {
        return fail(last_error());
    }
    return {};
}

std::string picture_extension(std::string_view url) {
    const std::string_view path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (last == ".." || dot == std::string_view::npos || dot == 0) {
        return "jpg";
    }
    const std::string extension = util::to_lower(last.substr(dot + 1));
    for (const char* known : {"png", "jpg", "jpeg", "gif", "webp"}) {
        if (extension == known) {
            return extension;
        }
    }
    return "jpg";
}

// Plain HTTP on this computer passes without the allow-list; "http://127.0.0.1.evil.example"
// and "http://localhost" do not.
bool is_loopback_picture(std::string_view url) {
    return url.starts_with("http://127.0.0.1") && upload::is_loopback_http_address(url);
}

}  // namespace

const util::Regex& shopify_picture_url_pattern() {
    static const util::Regex pattern =
        util::Regex::compile("^https://(?:cdn\\.shopify\\.com|[a-z0-9-]+\\.myshopify\\.com|cdn\\.shopifycdn\\.net)/")
            .value();
    return pattern;
}

const util::Regex& etsy_picture_url_pattern() {
    static const util::Regex pattern = util::Regex::compile("^https://i\\.etsystatic\\.com/").value();
    return pattern;
}

std::string picture_file_name(std::string_view url) {
    return util::sha256_hex(url).substr(0, 24) + "." + picture_extension(url);
}

Result<std::filesystem::path, std::string> download_picture(std::string_view url, const std::filesystem::path& folder,
                                                            const util::Regex& allow, const StoreReadEnv& env) {
    const bool loopback = is_loopback_picture(url);
    if (!loopback && allow.search(url) != util::MatchOutcome::match) {
        return fail(std::string("a picture from another website was skipped"));
    }
    const std::string name = picture_file_name(url);
    const std::filesystem::path target = folder / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(target, error) && std::filesystem::file_size(target, error) > 0 && !error) {
        return target;
    }
    error.clear();
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(util::error_to_text(error));
    }

    const upload::HttpAgent agent(store_agent_settings(env, loopback));
    const auto answer = follow_get(agent, url, {}, env.picture_limit, RedirectPolicy{});
    if (!answer) {
        return fail("could not download a picture (" + answer.error().message + ")");
    }
    if (answer->status != 200) {
        return fail("could not download a picture (HTTP " + std::to_string(answer->status) + ")");
    }
    if (answer->body_failed) {
        return fail("could not download a picture (" + answer->body_error + ")");
    }
    const std::filesystem::path part = folder / (name.substr(0, 24) + ".part");
    if (auto written = write_whole_file(part, answer->body); !written) {
        return fail(util::error_to_text(written.error()));
    }
    std::filesystem::rename(part, target, error);
    if (error) {
        return fail(util::error_to_text(error));
    }
    return target;
}

}  // namespace vd::stores
