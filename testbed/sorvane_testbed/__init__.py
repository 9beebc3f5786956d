"""Reference service for SorvaneVPN: API, SSO, connection-test and web servers."""
