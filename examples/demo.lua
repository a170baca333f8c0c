-- A first look at velmar from Lua: load the module and use its plain functions.
local velmar = require('velmar')

print('velmar ' .. velmar.version())

local text = 'Hello, shared world!\n'
print(string.format('hash of %q = %.0f', text, velmar.hash(text)))
