package com.quenzor;

/** The session's DNS settings; the library fills the array the constructor makes. */
public class DNSSettings {
  public String server1;
  public String server2;
  public String[] suffixes = new String[32];
}
