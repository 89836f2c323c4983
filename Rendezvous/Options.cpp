#include "Rendezvous/Options.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>
#include <string_view>

#include "Rendezvous/ClientAddress.h"

namespace velmora {
namespace {

template <class Number>
bool readNumber(std::string_view text, Number& into, Number least) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    return error == std::errc{} && end == text.data() + text.size() && into >= least;
}

bool readPorts(std::string_view text, std::vector<std::uint16_t>& into) {
    constexpr std::uint16_t most = 64;
    const auto dash = text.find('-');
    std::uint16_t first = 0, last = 0;
    if (!readNumber<std::uint16_t>(text.substr(0, dash), first, 1)) return false;
    last = first;
    if (dash != std::string_view::npos && !readNumber<std::uint16_t>(text.substr(dash + 1), last, first))
        return false;
    if (last - first >= most) return false;
    for (unsigned port = first; port <= last; ++port) into.push_back(static_cast<std::uint16_t>(port));
    return true;
}

bool addAddress(std::string_view text, std::vector<std::string>& into) {
    const auto address = ClientAddress::parse(text);
    if (address) into.push_back(address->text);
    return address.has_value();
}

bool take(std::string_view text, std::string& into) {
    into = text;
    return !text.empty();
}

struct Option {
    std::string_view name, argument;  // no argument: a switch
    std::string_view help;
    bool (*apply)(std::string_view, Options&);
};

using Text = std::string_view;
constexpr std::array optionTable{
    Option{"--listen", "ADDRESS:PORT",
           "where clients connect; may be repeated. [::]:443 with a certificate, else 127.0.0.1:8080",
           [](Text text, Options& o) { return o.listen.emplace_back(text), !text.empty(); }},
    Option{"--certificate", "FILE", "TLS certificate with its chain, PEM; read again on SIGHUP",
           [](Text text, Options& o) { return take(text, o.certificate); }},
    Option{"--key", "FILE", "its key, PEM", [](Text text, Options& o) { return take(text, o.key); }},
    Option{"--plain", "", "no TLS although others than this machine connect: a proxy before us does it",
           [](Text, Options& o) { return o.plain = true; }},
    Option{"--proxy", "ADDRESS", "believe its X-Forwarded-For; may be repeated",
           [](Text text, Options& o) { return addAddress(text, o.proxies); }},
    Option{"--public-address", "NAME",
           "what clients reach this node's relay by; none: no relay, but on loopback",
           [](Text text, Options& o) { return take(text, o.publicAddress); }},
    Option{"--udp-address", "ADDRESS", "where STUN and the relay are bound; every address",
           [](Text text, Options& o) { return take(text, o.udpAddress); }},
    Option{"--udp-port", "PORT", "of STUN; clients use 3478 and no other",
           [](Text text, Options& o) { return readNumber<std::uint16_t>(text, o.stunPort, 1); }},
    Option{"--relay-ports", "FIRST-LAST", "UDP ports of the relay, 64 at most; 3479-3486",
           [](Text text, Options& o) { return readPorts(text, o.relayPorts); }},
    Option{"--no-udp", "", "neither STUN nor relay", [](Text, Options& o) { return o.udp = false, true; }},
    Option{"--nats", "URL", "join the nodes that use this NATS server: nats://user:password@host:4222",
           [](Text text, Options& o) { return take(text, o.nats); }},
    Option{"--seen-file", "FILE",
           "where to keep which hosts were here within 30 days; none: forgotten at the end",
           [](Text text, Options& o) { return take(text, o.seenFile); }},
    Option{"--metrics-for", "ADDRESS", "who may read /metrics besides this machine; may be repeated",
           [](Text text, Options& o) { return addAddress(text, o.metricsReaders); }},
    Option{"--threads", "N", "for connections, and for UDP; one per core",
           [](Text text, Options& o) { return readNumber(text, o.threads, 1U); }},
    Option{"--connections", "N", "at most; what the limit of descriptors allows",
           [](Text text, Options& o) { return readNumber<std::size_t>(text, o.connections, 1); }},
    Option{"--connections-per-address", "N", "of one address, or one IPv6 /64; 256",
           [](Text text, Options& o) { return readNumber<std::size_t>(text, o.connectionsOfAddress, 1); }},
    Option{"--joins-per-address", "N", "a minute; 60",
           [](Text text, Options& o) { return readNumber(text, o.joinsOfAddress, 1.0); }},
    Option{"--registrations-per-address", "N", "of Host IDs new to it, an hour; 512",
           [](Text text, Options& o) { return readNumber(text, o.registrationsOfAddress, 1.0); }},
    Option{"--help", "", "this", [](Text, Options& o) { return o.help = true; }},
};

const Option* find(std::string_view name) {
    for (const Option& option : optionTable) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

}  // namespace

Result<Options> parseOptions(std::span<const char* const> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        const auto equals = name.starts_with("--") ? name.find('=') : std::string_view::npos;
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const Option* option = find(name);
        if (!option) return Failure{fmt::format("unknown argument: {}", name)};
        if (option->argument.empty()) {
            if (value) return Failure{fmt::format("{} takes no value", name)};
            value = "";
        } else if (!value) {
            if (++i == arguments.size()) return Failure{fmt::format("{} needs {}", name, option->argument)};
            value = arguments[i];
        }
        if (!option->apply(*value, options)) {
            return Failure{fmt::format("{}: {} is no {}", name, *value, option->argument)};
        }
    }
    if (options.certificate.empty() != options.key.empty()) {
        return Failure{"--certificate and --key go together"};
    }
    return options;
}

std::string optionsHelp() {
    std::string text =
        "velmora-rendezvous: hosts and viewers of Velmora find each other here.\n\n"
        "One process answers WebSockets, POST /devices, /health and /metrics on TCP, STUN and the relay on\n"
        "UDP. Without a certificate it serves this machine alone. SIGTERM and SIGINT end it.\n\n";
    for (const Option& option : optionTable) {
        fmt::format_to(std::back_inserter(text), "  {:<38} {}\n",
                       fmt::format("{} {}", option.name, option.argument), option.help);
    }
    return text;
}

}  // namespace velmora
