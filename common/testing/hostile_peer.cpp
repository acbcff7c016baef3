#include "kolmir/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kolmir/platform.h"

namespace kolmir::testing {

namespace {

constexpr std::size_t MAX_RECORDED_BODY = 64 * 1024 * 1024;

std::string lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request (header, then a Content-Length body); false when the client went away.
bool read_request(int fd, HostilePeer::Received& out) {
    std::string data;
    char chunk[16 * 1024];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    out.head = data.substr(0, header_end);
    std::string body = data.substr(header_end + 4);
    const auto line_end = out.head.find("\r\n");
    const std::string request_line = out.head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    out.method = request_line.substr(0, first_space);
    out.target = request_line.substr(first_space + 1, request_line.rfind(' ') - first_space - 1);

    std::size_t length = 0;
    const std::string head_lower = lower(out.head);
    const auto at = head_lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        length = std::min<std::size_t>(std::stoul(out.head.substr(at + 17)), MAX_RECORDED_BODY);
    }
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        body.append(chunk, static_cast<std::size_t>(n));
    }
    out.body = std::move(body);
    return true;
}

}  // namespace

bool HostilePeer::Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        {
            std::lock_guard lock(peer_.mutex_);
            if (peer_.stopping_)
                return false;
        }
        const ssize_t n = platform::send_without_sigpipe(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HostilePeer::Connection::pause(std::chrono::milliseconds duration) {
    return !peer_.wait_released_for(duration);
}

void HostilePeer::Connection::hold() {
    while (!peer_.wait_released_for(std::chrono::milliseconds(20))) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 0) > 0) {
            char byte;
            if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                return;  // the client left
        }
    }
}

HostilePeer::HostilePeer(Reply reply) : reply_(std::move(reply)) {
    listen_fd_ = platform::make_cloexec_socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("hostile peer: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("hostile peer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HostilePeer::~HostilePeer() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes replies blocked in send() or recv().
        for (const int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
    ::close(listen_fd_);
}

void HostilePeer::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int fd = platform::accept_cloexec(listen_fd_);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HostilePeer::serve(int fd) {
    Received request;
    if (read_request(fd, request)) {
        {
            std::lock_guard lock(mutex_);
            received_.push_back(request);
            ++running_;
        }
        Connection connection(*this, fd);
        reply_(request, connection);
        std::lock_guard lock(mutex_);
        --running_;
    }
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
}

bool HostilePeer::wait_released_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return released_ || stopping_; });
}

std::vector<HostilePeer::Received> HostilePeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t HostilePeer::replies_running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void HostilePeer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::string HostilePeer::answer(int status, std::string_view content_type, std::string_view body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
}

std::string HostilePeer::nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace kolmir::testing
