-- Runs busted inside Neovim: the arguments come from VELMAR_BUSTED_ARGS, one per line.
arg = { [0] = 'busted' }
for a in os.getenv('VELMAR_BUSTED_ARGS'):gmatch('[^\n]+') do arg[#arg + 1] = a end
local ok, err = pcall(function() require('busted.runner')({ standalone = false }) end)
if not ok then
  io.stderr:write(tostring(err), '\n')
  os.exit(1)
end
os.exit(0)
