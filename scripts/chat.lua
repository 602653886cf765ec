-- Runs on the game's answers to /newchatmessages.php; the text it returns is
-- what the chat window gets.
--
-- This one leaves the chat as it came. Replace it with your own.
return text
