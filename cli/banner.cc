// placeholder, replaced by the command-line front end
