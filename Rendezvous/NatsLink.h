#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Rendezvous/Metrics.h"
#include "Rendezvous/NodeLink.h"
#include "VelmoraKit/Core/Queue.h"
#include "VelmoraKit/Core/Result.h"

namespace velmora {

/// Nodes joined through NATS: a host's node subscribes to "velmora.host." and its ID, each node to
/// "velmora.node." and its name, and all to "velmora.all". While the server is away the node goes on alone:
/// requests find nobody and messages are lost; the library comes back by itself.
///
/// Made and destroyed on main's thread, around everything that uses it; else the logic's queue.
class NatsLink final : public NodeLink {
public:
    /// `url` as NATS writes it: "nats://user:password@host:4222", "tls://..."; several with commas between. A
    /// server that does not answer yet is no failure.
    static Result<std::unique_ptr<NatsLink>> open(const std::string& url, Queue& logic, Metrics& metrics);
    ~NatsLink() override;

    /// Any thread.
    bool isUp() const { return up_.load(); }

    const std::string& node() const override { return node_; }
    void listenAt(HostNumber host) override;
    void leave(HostNumber host) override;
    void request(HostNumber host, std::string message, std::chrono::milliseconds limit,
                 Answer answer) override;
    void sendToHost(HostNumber host, std::string message) override;
    void sendTo(const std::string& node, std::string message) override;
    void sendToAll(std::string message) override;

private:
    class Connection;
    struct Waiting {
        Answer answer;
        TimerToken limit;
    };

    NatsLink(Queue& logic, Metrics& metrics);
    void arrived(const std::string& subject, std::string data, std::string replyTo, bool isNobody);
    void answered(std::uint64_t serial, std::optional<std::string> answer);
    void changed(bool up);

    Queue& logic_;
    const std::string node_;
    std::atomic<bool> up_{false};
    std::unordered_map<std::uint64_t, Waiting> waiting_;
    std::uint64_t requests_ = 0;
    Counter& sent_;
    Counter& received_;
    Gauge& connected_;
    std::unique_ptr<Connection> connection_;
    Liveness alive_;
};

}  // namespace velmora
