#include "tools/discovery.hpp"

#include <algorithm>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <map>
#include <mutex>

namespace ferrovane::tools {

// ---- Announcing --------------------------------------------------------------------------

// Runs on the daemon connection's own thread (Avahi's threaded poll), which calls back
// with its lock held; error() takes that lock too.
struct lbserver_announcer::impl {
    std::string name;
    std::uint16_t port;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string error;

    void fail(const char* what, int code) {
        error = std::string(what) + ": " + avahi_strerror(code);
    }

    void publish(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &impl::on_group, this);
        if (!group) return fail("cannot announce", avahi_client_errno(c));
        if (!avahi_entry_group_is_empty(group)) return;
        const int r = avahi_entry_group_add_service(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
            lbserver_service_type, nullptr, nullptr, port, nullptr);
        if (r == AVAHI_ERR_COLLISION) return rename();
        if (r < 0) return fail("cannot announce", r);
        if (const int c2 = avahi_entry_group_commit(group); c2 < 0) fail("cannot announce", c2);
    }

    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        name = next;
        avahi_free(next);
        if (group) avahi_entry_group_reset(group);
        publish(client);
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        auto* me = static_cast<impl*>(self);
        me->group = g;
        if (state == AVAHI_ENTRY_GROUP_COLLISION) me->rename();
        if (state == AVAHI_ENTRY_GROUP_FAILURE)
            me->fail("announcement failed", avahi_client_errno(avahi_entry_group_get_client(g)));
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
        auto* me = static_cast<impl*>(self);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            me->publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's name changes: announced again once the daemon runs.
            if (me->group) avahi_entry_group_reset(me->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            me->fail("the Avahi daemon went away", avahi_client_errno(c));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }
};

lbserver_announcer::lbserver_announcer(std::string name, std::uint16_t port)
    : p_(std::make_unique<impl>()) {
    p_->name = std::move(name);
    p_->port = port;
    p_->poll = avahi_threaded_poll_new();
    if (!p_->poll) {
        p_->error = "cannot announce: out of memory";
        return;
    }
    int code = 0;
    avahi_threaded_poll_lock(p_->poll);
    p_->client = avahi_client_new(avahi_threaded_poll_get(p_->poll), AvahiClientFlags(0),
                                  &impl::on_client, p_.get(), &code);
    if (!p_->client) p_->fail("cannot reach the Avahi daemon", code);
    avahi_threaded_poll_unlock(p_->poll);
    if (p_->client) avahi_threaded_poll_start(p_->poll);
}

lbserver_announcer::~lbserver_announcer() {
    if (!p_->poll) return;
    avahi_threaded_poll_stop(p_->poll);
    // Withdrawn in so many words: the daemon then says goodbye on the network at once,
    // rather than whenever it notices that its client is gone.
    if (p_->group) avahi_entry_group_free(p_->group);
    if (p_->client) avahi_client_free(p_->client);
    avahi_threaded_poll_free(p_->poll);
}

std::string lbserver_announcer::error() const {
    if (!p_->poll || !p_->client) return p_->error;
    avahi_threaded_poll_lock(p_->poll);
    std::string e = p_->error;
    avahi_threaded_poll_unlock(p_->poll);
    return e;
}

// ---- Looking -----------------------------------------------------------------------------

std::string found_server::url() const {
    const bool v6 = address.find(':') != std::string::npos;
    return "lbserver://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {

struct browse {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::map<std::string, found_server> found; // by name
    int resolving = 0;
    bool all_for_now = false;
    std::string error;

    static void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol proto,
                            AvahiResolverEvent event, const char* name, const char*, const char*,
                            const char* host, const AvahiAddress* a, std::uint16_t port,
                            AvahiStringList*, AvahiLookupResultFlags, void* self) {
        auto* me = static_cast<browse*>(self);
        if (event == AVAHI_RESOLVER_FOUND && a) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, a);
            auto [it, fresh] = me->found.try_emplace(name);
            // One entry per server, with its IPv4 address where it has one.
            if (fresh ||
                (proto == AVAHI_PROTO_INET && it->second.address.find(':') != std::string::npos))
                it->second = found_server{name, host ? host : "", text, port};
        }
        avahi_service_resolver_free(r);
        --me->resolving;
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* self) {
        auto* me = static_cast<browse*>(self);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            if (avahi_service_resolver_new(me->client, iface, proto, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                           &browse::on_resolved, me))
                ++me->resolving;
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            me->all_for_now = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            me->error = std::string("looking for servers failed: ") +
                        avahi_strerror(avahi_client_errno(me->client));
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }
};

} // namespace

found_servers find_lbservers(std::chrono::milliseconds wait) {
    found_servers out;
    browse b;
    b.poll = avahi_simple_poll_new();
    if (!b.poll) {
        out.error = "cannot look for servers: out of memory";
        return out;
    }
    int code = 0;
    b.client = avahi_client_new(avahi_simple_poll_get(b.poll), AvahiClientFlags(0), nullptr,
                                nullptr, &code);
    AvahiServiceBrowser* browser = nullptr;
    if (!b.client) {
        out.error = std::string("cannot reach the Avahi daemon: ") + avahi_strerror(code);
    } else {
        browser = avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            lbserver_service_type, nullptr, AvahiLookupFlags(0),
                                            &browse::on_browse, &b);
        if (!browser)
            out.error = std::string("cannot look for servers: ") +
                        avahi_strerror(avahi_client_errno(b.client));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (browser && b.error.empty() && !(b.all_for_now && b.resolving == 0 && !b.found.empty())) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (avahi_simple_poll_iterate(b.poll, static_cast<int>(left.count())) != 0) break;
    }
    if (out.error.empty()) out.error = b.error;
    if (browser) avahi_service_browser_free(browser);
    if (b.client) avahi_client_free(b.client);
    avahi_simple_poll_free(b.poll);
    for (auto& [name, s] : b.found)
        out.servers.push_back(std::move(s));
    return out;
}

} // namespace ferrovane::tools
