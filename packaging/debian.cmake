# The Debian package, built by CPack from the install rules (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvantis maintainers <maintainers@corvantis.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for an SSL VPN appliance, carrying PPP over TLS")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvantis logs in to an SSL VPN appliance over HTTPS, downloads the
session's routes and DNS settings and carries a PPP link to the appliance
inside one TLS connection, with the host's pppd. pppd's hook scripts install
the routes and DNS settings at link-up and remove them at link-down.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links (libc, libssl, libstdc++) come from dpkg-shlibdeps; the tools
# below are what the client and its hook runs execute: pppd, ip for the routes and the IPv6 probe,
# awk in the route commands.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ppp, iproute2, mawk | awk")
# lsmod for the IPv6 probe, ps and netstat for the diagnostic report, xdg-open for the appliance's
# remediation pages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kmod, procps")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "net-tools, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /etc/ppp/peers/sslvpn is deliberately no conffile: the uninstall step deletes it on removal, and
# dpkg would never bring back a conffile it finds deleted, so a later reinstall would leave pppd
# without it.

include(CPack)
