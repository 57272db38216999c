# Names of the end-to-end environment, shared by the scripts that build reachmark for it and the
# scripts that bring it up. Each can be overridden from the environment.
: "${E2E_DOMAIN:=cloud.test}"
: "${E2E_NTP_SERVER:=ntp.reachmark-e2e.test}"
: "${E2E_WEB_HOST_A:=www.reachmark-e2e.test}"
: "${E2E_WEB_HOST_B:=eu.reachmark-e2e.test}"
: "${E2E_REGIONS:=eu}"
: "${E2E_PROBE_TIMEOUT_SECONDS:=10}"  # the OpenVPN probe's deadline in the e2e build (60 in a release)
# Where the environment's servers live on loopback (env-up.sh): the web hosts, broker, NTP server
# and CA files in 127.0.1.0/24, the VPN servers in 127.0.2.0/24. The e2e build counts answers there
# as hosts; another loopback answer for a name (127.0.0.1, say) is a DNS filter's sink.
: "${E2E_LOOPBACK_HOSTS:=127.0.1.0/24 127.0.2.0/24}"
