-- Runs on every page fetched from the game, the pages your other scripts
-- fetch included; the text it returns replaces the page. The state it sets is
-- saved for the requests that follow.
--
-- This one leaves the page as the game sent it. Replace it with your own.
return text
