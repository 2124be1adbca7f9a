// Gives the core library a translation unit even before it has modules.
