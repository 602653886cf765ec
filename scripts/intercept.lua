-- Runs before a page is fetched, for every page request while the state can be
-- read and "run automation scripts" is not "no". Whatever it returns (the page
-- text and its URL) is the page the browser gets, after automate.lua and
-- printer.lua.
--
-- This one asks the game for the requested page with the request's own
-- parameters and returns it as the game sent it. Replace it with your own.
if params == "[]" then
  -- Without parameters the path alone: an empty table would add a bare "?".
  return submit_page(request_type, requestpath)
end
return submit_page(request_type, requestpath, loadstring(parse_table_string(params))())
