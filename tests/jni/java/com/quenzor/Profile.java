package com.quenzor;

/** One saved connection, as the GUI holds it; the library fills and reads these members. */
public class Profile {
  public String server;
  public String username;
  public String domain;
  public byte[] encryptedPassword;

  public Profile() {}

  public Profile(String server, String username, String domain) {
    this.server = server;
    this.username = username;
    this.domain = domain;
  }

  public String getServer() { return server; }
  public String getUsername() { return username; }
  public String getDomain() { return domain; }
}
