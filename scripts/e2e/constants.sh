# Names of the end-to-end environment, shared by the scripts that build reachmark for it and the
# scripts that bring it up. Each can be overridden from the environment.
: "${E2E_DOMAIN:=cloud.test}"
: "${E2E_NTP_SERVER:=ntp.reachmark-e2e.test}"
: "${E2E_WEB_HOST_A:=www.reachmark-e2e.test}"
: "${E2E_WEB_HOST_B:=eu.reachmark-e2e.test}"
: "${E2E_REGIONS:=eu}"
: "${E2E_PROBE_TIMEOUT_SECONDS:=10}"  # the OpenVPN probe's deadline in the e2e build (60 in a release)
