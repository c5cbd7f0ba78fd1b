"""A phone's side of the pairing advertisement, for the tests: browses for
one DNS-SD service type with python-zeroconf (an implementation of its own,
not Avahi) and prints one JSON line per event on standard output:

  {"ready": true}                     once browsing has begun
  {"added": NAME}                     as soon as a service is added
  {"seen": NAME, "txt": [...], "server": ..., "port": ..., "addresses": [...]}
                                      when a service is added or changes,
                                      after its SRV, TXT and address records
                                      are all in (TXT strings in record order)
  {"gone": NAME}                      when the service is removed

It runs until its standard input closes.
"""

import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def txt_strings(raw):
    out, at = [], 0
    while at < len(raw):
        size = raw[at]
        out.append(raw[at + 1 : at + 1 + size].decode("utf-8", "replace"))
        at += 1 + size
    return out


def main():
    service_type = sys.argv[1]
    lock = threading.Lock()

    def say(event):
        with lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    zc = Zeroconf(ip_version=IPVersion.All)

    def resolve(zeroconf, service_type, name):
        info = ServiceInfo(service_type, name)
        if not info.request(zeroconf, 3000) or not info.parsed_addresses(IPVersion.All):
            say({"unresolved": name})
            return
        say(
            {
                "seen": name,
                "txt": txt_strings(info.text or b""),
                "server": info.server,
                "port": info.port,
                "addresses": sorted(info.parsed_addresses(IPVersion.All)),
            }
        )

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            say({"gone": name})
            return
        if state_change is ServiceStateChange.Added:
            say({"added": name})
        # Off the browser's thread, which would hold back every later event
        # while a request waits out its time.
        threading.Thread(target=resolve, args=(zeroconf, service_type, name), daemon=True).start()

    browser = ServiceBrowser(zc, service_type, handlers=[on_change])
    say({"ready": True})
    try:
        sys.stdin.read()
    finally:
        browser.cancel()
        zc.close()


if __name__ == "__main__":
    main()
